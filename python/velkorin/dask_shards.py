"""Token shards on a Dask cluster (`dask.distributed`).

Two ways in:

- `velkorin tokenize --engine dask --scheduler ADDRESS ...`: the command reads the inputs, as
  it does locally, and the cluster's workers parse and encode them (`DaskEngine`).
- `write_shards_from_dask(collection, output, ...)`: the partitions of a Dask bag of str, or a
  column of a Dask dataframe, encoded where they live.

Either way the client writes the shards, taking the workers' results in order, so the output
is byte for byte that of a run in one process. The model reaches the workers as the bytes of
its tokenizer.json (scattered once to every worker), not as a path that only the client has.
"""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Iterator
from typing import Any

from . import shards

__all__ = ["DaskEngine", "write_shards_from_dask"]


@dataclasses.dataclass(frozen=True)
class _Job:
    source: shards.ModelSource
    settings: shards.ShardSettings


def _encode(job: _Job, unit: shards.Unit, partition: Any = None) -> shards.Encoded:
    if partition is not None:
        items = partition.tolist() if hasattr(partition, "tolist") else list(partition)
        unit = dataclasses.replace(unit, payload=items[unit.start :])
    return shards.encode_unit(job.source, job.settings, unit)


class DaskEngine(shards.PoolEngine):
    """Encodes units on the workers of a Dask cluster; `scheduler` is an address or a Client.
    Ctrl-C is held back during calls into the client, as for worker processes."""

    def __init__(self, scheduler: Any):
        from distributed import Client

        if isinstance(scheduler, Client):
            self.client, self._owns_client = scheduler, False
        else:
            self.client, self._owns_client = Client(scheduler), True

    def start(self, source, settings):
        super().start(source, settings)
        workers = len(self.client.scheduler_info().get("workers", {})) or 1
        self.window = 2 * workers + 2
        # A key of its own (hash=False): an equal job scattered by an earlier run shares a
        # content-hashed key, which that run's release could drop while this one replicates it.
        self.job = self.client.scatter(_Job(source, settings), broadcast=True, hash=False)

    def _send(self, unit: shards.Unit):
        from dask.delayed import Delayed, delayed

        if isinstance(unit.payload, Delayed):  # a partition of a collection on the cluster
            meta = dataclasses.replace(unit, payload=None)
            return self.client.compute(delayed(_encode)(self.job, meta, unit.payload))
        return self.client.submit(_encode, self.job, unit, pure=False)

    def _take(self, future):
        try:
            return future.result()
        finally:
            future.release()

    def _close(self):
        if self._owns_client:
            self.client.close()


def _partitions(collection: Any, column: str) -> tuple[list, str]:
    """The delayed partitions of a bag, a series or a dataframe's column, and a name of the
    collection that changes when its contents do."""
    if hasattr(collection, "columns"):  # a dataframe
        if column not in collection.columns:
            raise ValueError(f"the dataframe has no column {column!r} (columns: {', '.join(map(str, collection.columns))})")
        collection = collection[column]
    if not hasattr(collection, "to_delayed"):
        raise TypeError(f"expected a Dask bag, series or dataframe, not {type(collection).__name__}")
    return collection.to_delayed(), str(collection.name)


def write_shards_from_dask(collection: Any, output: str | os.PathLike, *, model: str | shards.ModelSource | None = None,
                           column: str = "text", eot: int | str | None = None,
                           shard_tokens: int = shards.DEFAULT_SHARD_TOKENS, file_format: str = "npy",
                           on_error: str = "fail", client: Any = None, overwrite: bool = False,
                           quiet: bool = True) -> shards.RunSummary:
    """Shards of a Dask collection of texts: a bag of str, a series, or the column `column` of
    a dataframe, one document per item, in the collection's order.

    Each partition is encoded by a worker; the client writes the shards (the manifest and the
    resume rules are those of `velkorin.shards`). `client` is a `distributed.Client`, by
    default the current one. Items that are not str (a missing value) raise
    `shards.CorpusError`, or are skipped and counted with `on_error="skip"`.
    """
    from distributed import default_client

    source = model if isinstance(model, shards.ModelSource) else shards.resolve_model(model)
    settings = shards.ShardSettings.for_model(source, eot, shard_tokens=shard_tokens, file_format=file_format)
    parts, name = _partitions(collection, column)

    def units_from(position: shards.Position) -> Iterator[shards.Unit]:
        for index in range(position.input_index, len(parts)):
            start = position.offset if index == position.input_index else 0
            yield shards.Unit(index, f"{name} partition {index}", "rows", start, start + 1, parts[index], 0,
                              column, on_error)

    engine = DaskEngine(client or default_client())
    inputs = {"dask": name, "partitions": len(parts), "column": column, "on_error": on_error}
    return shards.run_units(units_from, source, settings, output, inputs, engine=engine, overwrite=overwrite,
                            quiet=quiet)
