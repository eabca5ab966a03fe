"""Steps per second of pictor/NES-v0: N separate environments, Gymnasium's async vector, threads and the batch.

    python benchmarks/gym_steps.py [--steps N] [--frameskip N] [--obs-type rgb|grayscale|ram] [ROM]

Each row builds its environments, resets them, takes a few steps to warm up and then times
--steps steps of random actions (the same for every row) for 1, 2, 4 and 8 machines, in
rounds. steps/s counts the steps of all machines together; "x one env" compares it with one
environment stepped in turns with the row's rounds (median of the rounds), so that a host
whose speed drifts between rows slows both sides of each comparison alike.

- single: N NESEnv stepped one after the other (Gymnasium's sync vector);
- async: Gymnasium's async vector (one process per machine);
- thread: pictor_gym.ThreadVectorEnv (NESEnv on a pool of Python threads);
- batch: the default vector environment, pictor_gym.BatchVectorEnv (one pictor.Batch).

"outside emulation" is the share of a batch step's time not spent running frames: measured
against what the batch's threads can emulate, as many machines' runFrame loops on as many
threads, also taken in turns with the row's rounds (on a shared host two threads rarely give
twice one). Needs the gym extra (pip install 'pictor[gym]').
"""

from __future__ import annotations

import argparse
import os
import statistics
import threading
import time
from typing import List, NamedTuple, Optional

import gymnasium
import numpy as np

import pictor
import pictor_gym
from pictor_cli.bench import format_table, host_lines
from pictor_cli import demo_path

MODES = {"single": "sync", "async": "async", "thread": "thread", "batch": "vector_entry_point"}
ENV_COUNTS = (1, 2, 4, 8)
WARM_UP = 10
ROUNDS = 9  # each row's timed steps, in turns with its references


class Round(NamedTuple):
    rate: float  # the row's steps per second
    one_env: float  # one environment's, just before
    threads: float  # batch rows: what the threads emulate, in steps per second, just before


def make(mode: str, num_envs: int, rom: Optional[str], frameskip: int, obs_type: str) -> gymnasium.vector.VectorEnv:
    kwargs = dict(rom=rom, frameskip=frameskip, obs_type=obs_type)
    if mode == "thread":
        return pictor_gym.make_thread_vector_env(num_envs, **kwargs)
    return gymnasium.make_vec(pictor_gym.ENV_ID, num_envs=num_envs, vectorization_mode=MODES[mode], **kwargs)


class Stepper:
    """Times steps of a vector environment with random actions (the same stream for every row)."""

    def __init__(self, envs: gymnasium.vector.VectorEnv) -> None:
        self.envs = envs
        self.rng = np.random.default_rng(0)
        envs.reset(seed=0)
        self.rate(WARM_UP)

    def rate(self, steps: int) -> float:
        """Steps per second of all machines together over `steps` steps."""
        actions = self.rng.integers(0, self.envs.single_action_space.n, (steps, self.envs.num_envs))
        start = time.perf_counter()
        for a in actions:
            self.envs.step(a)
        elapsed = time.perf_counter() - start
        return self.envs.num_envs * steps / elapsed if elapsed > 0 else float("inf")


def timed_rounds(
    mode: str, num_envs: int, steps: int, rom: Optional[str], frameskip: int, obs_type: str, one_env: Stepper
) -> List[Round]:
    """The row's timed steps in ROUNDS rounds, each just after as many steps of one environment
    (one_env) and, for batch rows, what the threads emulate."""
    envs = make(mode, num_envs, rom, frameskip, obs_type)
    threads = min(num_envs, os.cpu_count() or 1)
    rounds = []
    try:
        row = Stepper(envs)
        for chunk in np.array_split(np.arange(steps), max(1, min(ROUNDS, steps))):
            ideal = 0.0
            if mode == "batch":
                per_thread = max(1, len(chunk) * frameskip * num_envs // threads)
                ideal = frames_per_second(rom, per_thread, threads) / frameskip
            single = one_env.rate(len(chunk))
            rounds.append(Round(row.rate(len(chunk)), single, ideal))
    finally:
        envs.close()
    return rounds


def frames_per_second(rom: Optional[str], frames: int, threads: int = 1) -> float:
    """The runFrame rate of `threads` machines, each on a thread of its own (runFrame runs without
    the interpreter lock): the emulation a step cannot avoid."""
    machines = [pictor.NES(rom or demo_path(), verbose=False, battery_file="none") for _ in range(threads)]

    def run(nes: pictor.NES, count: int) -> None:
        for _ in range(count):
            nes.runFrame()

    for nes in machines:
        run(nes, WARM_UP)
    workers = [threading.Thread(target=run, args=(nes, frames)) for nes in machines]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return threads * frames / (time.perf_counter() - start)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rom", nargs="?", help="iNES cartridge image (default: the demo cartridge)")
    parser.add_argument("--steps", type=int, default=540, help="timed steps per row (default: %(default)s)")
    parser.add_argument("--frameskip", type=int, default=4, help="frames per step (default: %(default)s)")
    parser.add_argument("--obs-type", default="rgb", choices=("rgb", "grayscale", "ram"))
    args = parser.parse_args(argv)

    emulation = frames_per_second(args.rom, args.steps * args.frameskip)
    rows = [["mode", "envs", "steps/s", "frames/s", "x one env", "threads' runFrame", "outside emulation"]]
    one_env = make("single", 1, args.rom, args.frameskip, args.obs_type)
    try:
        reference = Stepper(one_env)
        for mode in MODES:
            for n in ENV_COUNTS:
                rounds = timed_rounds(mode, n, args.steps, args.rom, args.frameskip, args.obs_type, reference)
                rate = len(rounds) / sum(1 / r.rate for r in rounds)  # all steps over all their time
                cells = [f"{rate:.0f}", f"{rate * args.frameskip:.0f}"]
                cells.append(f"{statistics.median(r.rate / r.one_env for r in rounds):.2f}")
                if mode == "batch":
                    cells.append(f"{statistics.median(r.threads for r in rounds) * args.frameskip:.0f}")
                    cells.append(f"{max(0.0, statistics.median(1 - r.rate / r.threads for r in rounds)):.0%}")
                else:
                    cells += ["", ""]
                rows.append([mode, str(n), *cells])
    finally:
        one_env.close()
    print("\n".join(host_lines()))
    print(f"cartridge: {args.rom or 'demo'}, frameskip {args.frameskip}, obs_type {args.obs_type}, {args.steps} steps")
    print(f"one machine's runFrame: {emulation:.0f} frames/s")
    print(format_table(rows))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
