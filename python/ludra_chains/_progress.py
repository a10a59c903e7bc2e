"""The progress bar: all chains' iterations in one tqdm bar, warm-up and sampling told apart."""

from __future__ import annotations

import numpy as np
from tqdm.auto import tqdm


class Progress:
    def __init__(self, n_chains: int, warmup: int, draws: int, done: list[int], divergences: int, enabled: bool):
        self._warmup = warmup
        self._warmup_total = n_chains * warmup
        self._draws_total = n_chains * draws
        self._warmup_done = sum(min(n, warmup) for n in done)
        self._draws_done = sum(max(0, n - warmup) for n in done)
        self._divergences = divergences
        self._bar = tqdm(
            total=self._warmup_total + self._draws_total,
            initial=self._warmup_done + self._draws_done,
            disable=not enabled,
            unit="it",
            dynamic_ncols=True,
        )
        self._show()

    def _show(self) -> None:
        phase = "Warm-up" if self._warmup_done < self._warmup_total else "Sampling"
        self._bar.set_description(phase, refresh=False)
        self._bar.set_postfix_str(
            f"warm-up {self._warmup_done}/{self._warmup_total}, draws {self._draws_done}/{self._draws_total}, "
            f"divergences {self._divergences}",
            refresh=False,
        )

    def advance(self, done_before: int, rows: dict[str, np.ndarray]) -> None:
        """Counts the rows that one chunk added to a chain that had done_before iterations."""
        n_rows = len(rows["lp"])
        n_warmup = max(0, min(done_before + n_rows, self._warmup) - done_before)
        self.advance_counts(done_before, n_rows, int(np.count_nonzero(rows["diverging"][n_warmup:])))

    def advance_counts(self, done_before: int, n_rows: int, n_divergent: int) -> None:
        """Counts n_rows new iterations, n_divergent of them divergent sampling ones, of a chain
        that had done_before iterations."""
        n_warmup = max(0, min(done_before + n_rows, self._warmup) - done_before)
        self._warmup_done += n_warmup
        self._draws_done += n_rows - n_warmup
        self._divergences += n_divergent
        self._show()
        self._bar.update(n_rows)

    def tick(self) -> None:
        """Redraws, so the elapsed time moves even while no chunk arrives."""
        self._bar.refresh()

    def close(self) -> None:
        self._bar.close()
