"""Tools around the tarnwick checkpoint manager.

- `python3 -m tarnwick_tools list|verify|diff|export`: look at a store
  without changing it (`tarnwick_tools.store.Store` from Python).
"""
