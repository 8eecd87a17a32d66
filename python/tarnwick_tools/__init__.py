"""Tools around the tarnwick checkpoint manager.

- `tarnwick_tools.torch`: `save_state` and `load_state` for a model, an
  optimizer and extra tensors, in one process or across the ranks of a
  torch.distributed job (`tarnwick_tools.distributed`).
- `tarnwick_tools.TarnwickManager`: the extension's manager, remembering
  where its store is.
- `tarnwick_tools.preemption.exit_on_sigterm(manager)`: on SIGTERM, finish
  the background save, then exit (opt-in).
- `python3 -m tarnwick_tools list|verify|diff|export`: look at a store
  without changing it (`tarnwick_tools.store.Store` from Python), through
  the extension's read-only manager.
"""

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .manager import TarnwickManager

__all__ = ["TarnwickManager"]


def __getattr__(name):
    # Imported on first use, as the other modules are.
    if name == "TarnwickManager":
        from .manager import TarnwickManager
        return TarnwickManager
    if name in ("distributed", "preemption", "torch"):
        import importlib
        return importlib.import_module("." + name, __name__)
    raise AttributeError(f"module 'tarnwick_tools' has no attribute {name!r}")
