"""A stand-in for the 3D solve entry with its observer protocol, for testing the worker without the 3D run.

It validates the case, reports the processor as its device, ends chunks at every entry of ``stops_at`` (and at
``case.chunk`` steps at the most) and calls the flow observer after each with fields that are linear in the node
index: field k of a block is k + 0.5·i − 0.25·j + 0.125·k₃ (times 0.01 for the velocities), so samplers can be
checked exactly. Bodies are moved by (1, 0, 0) lattice spacings and turned a quarter about z at every chunk's end.
"""

import numpy as np

from workbench_app.solvers.common import devices

QUARTER_ABOUT_Z = (np.sqrt(0.5), 0.0, 0.0, np.sqrt(0.5))


def linear_field(block, k, dtype=np.float32):
    i, j, l = np.meshgrid(*(np.arange(n, dtype=np.float64) for n in block.grid), indexing="ij")
    values = k + 0.5 * i - 0.25 * j + 0.125 * l
    return (values * (0.01 if 1 <= k <= 3 else 1.0)).astype(dtype)


class Standin:
    """Calls made and what to do: ``fail_after`` raises after the observer of that step; ``interrupt_after``
    raises KeyboardInterrupt there; ``before_chunk`` is called with the steps done before each chunk; ``outputs``
    names the body outputs that a block with bodies gives (None: the block has no entry)."""

    def __init__(self, fail_after=None, interrupt_after=None, before_chunk=None,
                 outputs=("displacement", "orientation")):
        self.fail_after, self.interrupt_after, self.before_chunk = fail_after, interrupt_after, before_chunk
        self.outputs = outputs
        self.stops_at = None
        self.flows = {}

    def __call__(self, case, observe=None, initial=None, observe_flows=None, stops_at=None, on_device=None):
        case.validate()
        self.stops_at = list(stops_at)
        if on_device is not None:
            on_device(devices()[0])
        blocks = case.blocks
        flows = [tuple(linear_field(b, k) for k in range(10)) for b in blocks]
        ends = sorted({s for s in stops_at if 1 <= s <= case.steps} | {case.steps})
        done, bodies = 0, len(case.bodies)
        for end in ends:
            while done < end:
                if self.before_chunk is not None:
                    self.before_chunk(done)
                count = min(end - done, case.chunk)
                done += count
                output = {}
                for number, block in enumerate(blocks):
                    if block.numbers and self.outputs is not None:
                        n = len(block.numbers)
                        moved = {
                            "displacement": np.tile(np.array([1.0, 0.0, 0.0], np.float32), (count, n, 1)),
                            "orientation": np.tile(np.array(QUARTER_ABOUT_Z, np.float32), (count, n, 1)),
                        }
                        output[number] = {key: moved[key] for key in self.outputs}
                self.flows[done] = flows
                if case.heat:
                    observe_flows(done, flows, output, lambda number=0: linear_field(blocks[number], 10))
                else:
                    observe_flows(done, flows, output)
                if done == self.fail_after:
                    raise RuntimeError(f"The solution became nonfinite during steps {done - count + 1}\u2013{done}.")
                if done == self.interrupt_after:
                    raise KeyboardInterrupt
        result = {}
        steps = np.arange(1, done + 1)
        if bodies:
            result["displacement"] = np.zeros((done, bodies, 3), np.float32)
            result["orientation"] = np.tile(np.array([1, 0, 0, 0], np.float32), (done, bodies, 1))
            result["spin"] = np.zeros((done, bodies, 3), np.float32)
            result["velocity"] = np.zeros((done, bodies, 3), np.float32)
            result["coefficients"] = np.ones((done, bodies, 3), np.float64) * np.arange(1, bodies + 1)[:, None]
            if case.heat:
                result["body_heat"] = np.full((done, bodies), 0.5, np.float32)
                result["body_temperature"] = np.full((done, bodies), 0.25, np.float32)
        if case.heat:
            result["side_heat"] = np.zeros((done, 6), np.float32)
        if bodies or case.heat:
            result["time"] = steps * case.time_step
        return result
