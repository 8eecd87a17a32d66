import os
from typing import Any, Union

import tarnwick


class TarnwickManager(tarnwick.TarnwickManager):
    """A `tarnwick.TarnwickManager` that also keeps where its store is
    (`storage_root`, made absolute) and which rank it is (`rank` of
    `world_size`).

    Takes the same arguments (all but `storage_root` by keyword);
    `storage_root` may also be a path object. The helpers of
    `tarnwick_tools.torch` take any `tarnwick.TarnwickManager`.
    """

    storage_root: str
    rank: int
    world_size: int

    def __init__(self, storage_root: Union[str, "os.PathLike[str]"] = "./checkpoints",
                 **settings: Any) -> None:
        if isinstance(storage_root, os.PathLike):
            storage_root = os.fspath(storage_root)
        super().__init__(storage_root, **settings)
        self.storage_root = os.path.abspath(storage_root)
        self.rank = settings.get("rank", 0)
        self.world_size = settings.get("world_size", 1)
