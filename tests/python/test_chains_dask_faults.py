"""A Dask run that loses its workers, its scheduler or its client: the run completes with the same
bits, or ends in bounded time with the draws so far, and a resume on a new client completes it."""

import logging
import os
import signal
import sys
import threading
import time

import cloudpickle
import numpy as np
import pytest

import ludra_chains
from test_chains_executors import RUN, X0, assert_same_run, deadline, one_engine_call_per_chain, target

distributed = pytest.importorskip("distributed")
# These runs test faults, not sampling quality: a short run's R-hat may warn under some seeds.
pytestmark = pytest.mark.filterwarnings("ignore::ludra_chains.SamplingWarning")

# Dask workers cannot import this test module; its targets travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

LONG_RUN = RUN | {"draws": 300}


@pytest.fixture(scope="module")
def reference():
    return one_engine_call_per_chain(LONG_RUN)


def local_cluster():
    return distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                    dashboard_address=":0", silence_logs=logging.CRITICAL)


class MarksItsWorkers:
    """The target, slowed a little, leaving a file named by the pid of each process it runs in."""

    def __init__(self, folder):
        self.folder = folder
        self.marked_in = None

    def __call__(self, x):
        if self.marked_in != os.getpid():
            self.marked_in = os.getpid()
            open(os.path.join(self.folder, str(os.getpid())), "w").close()
        time.sleep(0.0005)
        return target(x)


def wait_for_sampling(folder, pids):
    """Returns once the target has run in one of the worker processes `pids` (it runs in this
    process too, as sample() checks the start points)."""
    while not {str(pid) for pid in pids} & set(os.listdir(folder)):
        time.sleep(0.01)


def test_both_workers_killed_half_a_second_apart_lose_nothing(tmp_path, reference):
    folder = tmp_path / "pids"
    folder.mkdir()
    killed = []

    def kill_both(pids):
        wait_for_sampling(str(folder), pids)
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)
            time.sleep(0.5)

    with deadline(120):
        with local_cluster() as cluster, distributed.Client(cluster, timeout=30) as client:
            pids = list(client.run(os.getpid).values())
            killer = threading.Thread(target=kill_both, args=(pids,), daemon=True)
            killer.start()
            result = ludra_chains.sample(MarksItsWorkers(str(folder)), X0, executor=client, progress=False,
                                         **LONG_RUN)
            done_at = len(killed)
    assert done_at == 2  # both were killed while the run went on
    assert_same_run(result, reference)


class CancelsItsOwnTaskOnce:
    """The target, which in a worker cancels the task running it, once over the whole run (the
    scheduler does the same to a task whose scattered input died with its worker)."""

    def __init__(self, folder):
        self.flag = os.path.join(folder, "cancelled")
        self.calls = 0

    def __call__(self, x):
        self.calls += 1
        try:
            worker = distributed.get_worker()
        except ValueError:  # in the calling process, checking the start points
            return target(x)
        if self.calls == 50 and not os.path.exists(self.flag):
            open(self.flag, "w").close()
            worker.client.cancel([distributed.Future(worker.get_current_task(), client=worker.client)])
        return target(x)


def test_a_chunk_whose_task_the_cluster_cancels_is_run_again(tmp_path, reference):
    with deadline(120):
        with local_cluster() as cluster, distributed.Client(cluster, timeout=30) as client:
            result = ludra_chains.sample(CancelsItsOwnTaskOnce(str(tmp_path)), X0, executor=client, progress=False,
                                         **LONG_RUN)
    assert os.path.exists(tmp_path / "cancelled")
    assert_same_run(result, reference)


class FinishedThenLost:
    """A Dask future as the client sees one whose task finished, but whose result died with its
    worker and whose rerun the scheduler cancelled (its scattered input was lost too)."""

    status = "finished"
    key = "run_chunk-lost"

    def add_done_callback(self, fn):
        fn(self)

    def result(self, timeout=None):
        raise distributed.client.FutureCancelledError(self.key, reason="lost dependencies")


def test_a_chunk_whose_result_is_lost_after_it_finished_counts_as_lost():
    from ludra_chains._executors import _dask_view, result_or_lost

    view = _dask_view(FinishedThenLost())
    assert view.done()  # ends, so the run's wait sees it
    assert result_or_lost(view) is None  # lost: the chunk runs again from its chain's state


def close_the_client(cluster, client):
    client.close()


def close_the_scheduler(cluster, client):
    cluster.sync(cluster.scheduler.close)


def stop_every_worker(cluster, client):
    cluster.scale(0)


@pytest.mark.parametrize("lose, message", [(close_the_client, "lost its scheduler"),
                                           (close_the_scheduler, "lost its scheduler"),
                                           (stop_every_worker, "no worker for 5 s")])
def test_lost_client_or_scheduler_ends_the_run_and_a_new_client_resumes_it(monkeypatch, tmp_path, reference, lose,
                                                                          message):
    # A short bound keeps the test short; the documented default is about a minute at most.
    monkeypatch.setattr("ludra_chains._executors.DASK_LOST_SECONDS", 5.0)
    folder = tmp_path / "pids"
    folder.mkdir()

    def lose_when_sampling(cluster, client, pids):
        wait_for_sampling(str(folder), pids)
        lose(cluster, client)

    with deadline(120):
        with local_cluster() as cluster:
            client = distributed.Client(cluster, timeout=30)
            pids = list(client.run(os.getpid).values())
            threading.Thread(target=lose_when_sampling, args=(cluster, client, pids), daemon=True).start()
            with pytest.raises(RuntimeError, match=message) as info:
                ludra_chains.sample(MarksItsWorkers(str(folder)), X0, executor=client, progress=False, **LONG_RUN)
            client.close()
        partial = info.value.partial_result
        assert not partial.complete
        with local_cluster() as cluster, distributed.Client(cluster, timeout=30) as client:
            result = partial.resume(executor=client, progress=False)
    assert_same_run(result, reference)
