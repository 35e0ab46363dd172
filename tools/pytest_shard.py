"""A pytest plugin that runs one shard of the suite: with MD_SHARD=k/n in the environment it keeps
every n-th collected test from the k-th on (k counts from 0), so that n processes side by side run
every test once between them. tools/sanitize.sh loads it (SANITIZE_SHARDS=n) with
`-p pytest_shard` and tools/ on PYTHONPATH. Without MD_SHARD it keeps every test."""

import os

import pytest


def pytest_collection_modifyitems(config, items):
    shard = os.environ.get("MD_SHARD")
    if not shard:
        return
    k, n = (int(x) for x in shard.split("/"))
    if not 0 <= k < n:
        raise pytest.UsageError("MD_SHARD is k/n with 0 <= k < n, not %r" % shard)
    # Round robin: the cases of one table, often alike in cost, spread over the shards.
    config.hook.pytest_deselected(items=[item for i, item in enumerate(items) if i % n != k])
    items[:] = items[k::n]
