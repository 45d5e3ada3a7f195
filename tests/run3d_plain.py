"""A plain NumPy account of a 3D run without bodies and heat, built from the module's own lattice functions: the
starting flow, the block step with the children's shells and the ghost update, the nested order of steps, the mass
level and its restoration, and the field views. Tests compare drovane.solve with it."""

import numpy as np

from workbench_app.solvers import drovane as d, quellit as q


def smagorinsky_of(case):
    return case.smagorinsky if case.turbulence == "smagorinsky" else 0.0


def box_sum(values):
    """The sum of a box of values in double, in the fixed order of the native reductions: each row along z
    serially, then the rows in tiles of 4096, each tile serially, then the tiles."""
    rows = np.cumsum(np.asarray(values, np.float64), axis=2)[..., -1].ravel()
    tiles = [np.cumsum(rows[t:t + 4096])[-1] for t in range(0, rows.size, 4096)]
    return float(np.cumsum(tiles)[-1])


def slope(values, axis, wraps):
    if wraps:
        return (np.roll(values, -1, axis) - np.roll(values, 1, axis)) / 2
    return np.gradient(values, axis=axis)


def starting_flow(case, block, initial, real, smagorinsky):
    grid = tuple(block.grid)
    if initial is None:
        values = [0.0, *(v * case.speed for v in case.start_velocity), *[0.0] * 6]
        fields = [np.full(grid, v, real) for v in values]
    else:
        axes = [((np.arange(n) + block.shift[a]) / block.resolution).astype(real) for a, n in enumerate(grid)]
        velocity, excess = initial(*np.meshgrid(*axes, indexing="ij", sparse=True))
        u = [np.broadcast_to(np.asarray(v) * case.speed, grid).astype(real) for v in velocity]
        excess = np.broadcast_to(np.asarray(excess), grid).astype(real)
        tau = 3 * block.viscosity + 0.5
        wraps = [block.side(q.SIDES[2 * a]).kind == "periodic" and q.SIDES[2 * a] not in block.joined
                 for a in range(3)]
        flux = [-(tau / 3) * (slope(u[a], b, wraps[b]) + slope(u[b], a, wraps[a])) for a, b in d.PAIRS]
        fields = [excess, *u, *flux]
    return tuple(d.relaxing(fields, block.viscosity, smagorinsky))


class PlainRun:
    """One run's blocks, steps and tables, as plain closures over NumPy arrays."""

    def __init__(self, case, initial=None):
        self.case, self.blocks = case, case.blocks
        self.real = np.float64 if case.precision == "double" else np.float32
        self.smagorinsky = smagorinsky_of(case)
        self.calls = []  # (number, first, last) of every block step, in order
        self.steps, self.passing = [], {}
        for block in self.blocks:
            self.steps.append(self.prepare(block))
        for number, block in enumerate(self.blocks):
            for child in block.children:
                self.passing[child] = d.exchange(block, self.blocks[child], self.smagorinsky, None, None)
        self.state = {n: (starting_flow(case, b, initial, self.real, self.smagorinsky), [], 0, (), [])
                      for n, b in enumerate(self.blocks)}
        self.finest = max(b.level for b in self.blocks)
        if len(self.blocks) > 1:
            self.state = self.begin(self.state)
        self.regions = [tuple(slice(*r) for r in b.region) for b in self.blocks]
        self.covered = [tuple(slice(*r) for r in b.covered) if b.parent is not None else None for b in self.blocks]
        self.cells = [int(np.prod([e - f for f, e in b.region])) for b in self.blocks]

    def prepare(self, block):
        tau = 3 * block.viscosity + 0.5
        smagorinsky = self.smagorinsky
        streamed = d.streaming(block, None if smagorinsky else tau, None)
        inner = []
        for child in block.children:
            box = q.slabs(self.blocks[child].covered, self.blocks[child].joined, q.OVERLAP)[1]
            inner.append((box, [p.target for p in q.passages(block, self.blocks[child])[1]]))
        ghost_targets = ([] if block.parent is None else
                         [p.target for p in q.passages(self.blocks[block.parent], block)[0]])

        def haunted(state, ghosts, when=True):
            flow, states, time, warmth, warm_ghosts = state
            fields = d.replaced(list(flow[:10]), block.region, ghost_targets, ghosts, outside=True, when=when)
            return tuple(d.relaxing(fields, block.viscosity, smagorinsky)), states, time, warmth, warm_ghosts

        def step(state, shells, ghosts, first, last):
            self.calls.append((self.blocks.index(block), first, last))
            flow, states, time, warmth, warm_ghosts = state
            if shells:
                fields = list(flow[:10])
                for (box, targets), shell in zip(inner, shells):
                    fields = d.replaced(fields, box, targets, shell)
                flow = tuple(d.relaxing(fields, block.viscosity, smagorinsky))
            new = list(streamed([flow[0], flow[1], flow[2], flow[3], *flow[4:]], {}))
            if smagorinsky:
                new = list(d.relaxing(new, block.viscosity, smagorinsky))
            new_state = (tuple(new), states, time + 1, warmth, warm_ghosts)
            if last is False:
                return new_state, {}
            return haunted(new_state, ghosts, last), {}

        step.haunted = haunted
        return step

    def inside(self, number):
        out = [number]
        for child in self.blocks[number].children:
            out += self.inside(child)
        return out

    def step(self, number, state, ghosts=None, first=False, last=False):
        children = self.blocks[number].children
        shells = [self.passing[c][1](state[c][0], state[c][3]) for c in children]
        state = dict(state)
        state[number], output = self.steps[number](state[number], shells, ghosts, first, last)
        outputs = {number: output}
        for c in children:
            sub = {n: state[n] for n in self.inside(c)}
            values = self.passing[c][0](state[number][0], state[number][3])
            sub, out = self.twice(c, sub, values)
            state.update(sub)
            for n, record in out.items():
                outputs[n] = {k: v.mean(axis=0) if k in d.AVERAGED else v[1] for k, v in record.items()}
        return state, outputs

    def twice(self, number, state, ghosts=None):
        state, a = self.step(number, state, ghosts, first=ghosts is not None)
        state, b = self.step(number, state, ghosts, last=ghosts is not None)
        return state, {n: {k: np.stack([a[n][k], b[n][k]]) for k in a[n]} for n in a}

    def begin(self, state):
        state = dict(state)
        for number, block in enumerate(self.blocks):
            for child in block.children:
                values = self.passing[child][0](state[number][0], state[number][3])
                state[child] = self.steps[child].haunted(state[child], values)
        return state

    def advance(self, count):
        """`count` root steps as single steps (the chunk's loops change the order of nothing)."""
        outputs = []
        for _ in range(count):
            self.state, out = self.step(0, self.state)
            outputs.append(out)
        return {n: {k: np.stack([o[n][k] for o in outputs]) for k in outputs[0][n]} for n in outputs[0]}

    def flows(self):
        return [self.state[n][0] for n in range(len(self.blocks))]

    def level(self, flows):
        total = 0.0
        for n, block in enumerate(self.blocks):
            boxes = [(self.regions[n], self.cells[n])] + [(self.covered[c], -self.cells[c] / 8)
                                                           for c in block.children]
            for box, count in boxes:
                share = count / (8 ** block.level * self.cells[0])
                total += share * (box_sum(flows[n][0][box]) / flows[n][0][box].size)
        return float(self.real(total))

    def restore_mass(self, flows, excess):
        changes = [-excess * w for w in d.WEIGHTS]
        return [tuple(d.relaxing(d.changed(f, changes), b.viscosity, self.smagorinsky))
                for f, b in zip(flows, self.blocks)]

    def fields(self, flows, number):
        found = [flows[number][0]] + [flows[number][a] / self.case.speed for a in (1, 2, 3)]
        found = [np.array(f) for f in found]
        for c in self.blocks[number].children:
            excess, velocity = self.fields(flows, c)
            split = [s for f, e in self.blocks[c].region for s in ((e - f) // 2, 2)]
            for k, values in enumerate([excess, *velocity]):
                parts = values.reshape(split)
                total = 0 * parts[:, 0, :, 0, :, 0]
                for dx, dy, dz in np.ndindex(2, 2, 2):  # summed in this order, as the native view does
                    total = total + parts[:, dx, :, dy, :, dz]
                found[k][self.covered[c]] = total / 8
        cut = [f[self.regions[number]] for f in found]
        return cut[0], cut[1:]

    def chunks(self, counts, observe=None):
        """The chunk loop without stops and observers' stops: after each chunk the level, the finite test, the
        restoration of an enclosed case; `observe(done, flows, output)` after each."""
        done = 0
        for count in counts:
            output = self.advance(count)
            mean = self.level(self.flows())
            if not np.isfinite(mean):
                raise RuntimeError(f"The solution became nonfinite during steps {done + 1}\u2013{done + count}.")
            if self.case.enclosed:
                for n, f in enumerate(self.restore_mass(self.flows(), mean)):
                    self.state[n] = (f,) + self.state[n][1:]
            done += count
            if observe is not None:
                observe(done, self.flows(), output)
