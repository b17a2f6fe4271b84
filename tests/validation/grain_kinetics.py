"""Grain-growth kinetics measured from a 2-D run's grain maps (one grain number per point, -1 or below for
none): per-grain areas and neighbour counts, the per-grain rates dA/dt with the number of sides n each
grain kept meanwhile, the least-squares law dA/dt = slope * (n - n0), and the growth rate of the mean
grain area.

Used by test_von_neumann_mullins.py; also runs on its own over output directories:

    /usr/bin/python3 grain_kinetics.py DT EVERY DIR [DIR ...]

where each DIR holds grain_identity_step_*.vti (grain_growth_remapped) or grain_ids_*.vti (grain_growth)
files of a periodic run written with time step DT; it prints the mean-area rate and the per-grain law of each, from the
maps of the steps that are multiples of EVERY. grain_growth_remapped finds its grains again only when it
remaps, so EVERY is its remapping interval (or a multiple of it); 1 takes every map.
"""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from validation_common import by_step, line_fit, read_vti  # noqa: E402

# A boundary shorter than this many point pairs is a junction seen at grid scale, not a side.
MIN_SIDE = 3
# Grains smaller than this many points are too coarse on the grid to count sides or areas reliably.
MIN_AREA = 40


class GrainMap:
    """One grain map: areas in points and, per grain, the grains it shares a side with."""

    def __init__(self, labels, nx, ny):
        self.area = {}
        for g in labels:
            if g >= 0:
                self.area[g] = self.area.get(g, 0) + 1
        shared = {}
        for y in range(ny):
            row = y * nx
            below = ((y + 1) % ny) * nx
            for x in range(nx):
                g = labels[row + x]
                for h in (labels[row + (x + 1) % nx], labels[below + x]):
                    if g != h and g >= 0 and h >= 0:
                        key = (g, h) if g < h else (h, g)
                        shared[key] = shared.get(key, 0) + 1
        self.sides = {g: set() for g in self.area}
        for (g, h), length in shared.items():
            if length >= MIN_SIDE:
                self.sides[g].add(h)
                self.sides[h].add(g)

    def grains(self):
        return len(self.area)

    def mean_area(self):
        return sum(self.area.values()) / len(self.area)


def interior(values, nx, ny):
    """The periodic domain of a 2-D map written with its ghost layers: points 1 to n-2 of each axis
    (column 0 repeats column nx-2 and column nx-1 repeats column 1, likewise in y), as
    (values, nx - 2, ny - 2). Counting the whole file would count two lines of grains twice."""
    if nx < 3 or ny < 3:
        raise ValueError("a map with ghost layers has at least 3 points per axis")
    inner = []
    for y in range(1, ny - 1):
        inner.extend(values[y * nx + 1:y * nx + nx - 1])
    return inner, nx - 2, ny - 2


def read_maps(directory, dt, every=1):
    """[(time, GrainMap)] from the grain maps of a run's output directory at the steps that are multiples
    of `every`, in time order. The maps are those of periodic runs, whose files keep the ghost layers:
    only the interior is the grain structure."""
    for prefix, array in (("grain_identity_step_", "grain_identity"), ("grain_ids_", "grain_ids")):
        files = by_step(directory, prefix, ".vti")
        if files:
            break
    maps = []
    for step, path in files:
        if step % every:
            continue
        image, arrays = read_vti(path)
        nx, ny, nz = image.GetDimensions()
        if nz != 1:
            raise ValueError("%s: a 2-D grain map is expected" % path)
        labels, nx, ny = interior([int(round(v)) for v in arrays[array]], nx, ny)
        maps.append((step * dt, GrainMap(labels, nx, ny)))
    return maps


def grain_samples(maps, span):
    """Per-grain rates over consecutive windows of `span` intervals: [(n, dA/dt)] for every grain that
    keeps the same sides (and at least MIN_AREA points) at every map of a window, dA/dt from the
    least-squares line through its areas."""
    samples = []
    for start in range(0, len(maps) - span, span):
        window = maps[start:start + span + 1]
        first = window[0][1]
        for g, sides in first.sides.items():
            steady = all(g in m.area and m.area[g] >= MIN_AREA and m.sides[g] == sides for _, m in window)
            if steady:
                rate, _, _ = line_fit([t for t, _ in window], [m.area[g] for _, m in window])
                samples.append((len(sides), rate))
    return samples


def law_fit(samples):
    """(slope, n0) of dA/dt = slope * (n - n0) through the samples."""
    slope, intercept, _ = line_fit([n for n, _ in samples], [r for _, r in samples])
    return slope, -intercept / slope


def mean_area_rate(maps, t_from):
    """The slope of the mean grain area against time over the maps from t_from on."""
    points = [(t, m.mean_area()) for t, m in maps if t >= t_from]
    slope, _, _ = line_fit([t for t, _ in points], [a for _, a in points])
    return slope


def main(argv):
    dt = float(argv[1])
    every = int(argv[2])
    for directory in argv[3:]:
        maps = read_maps(directory, dt, every)
        samples = grain_samples(maps, 2)
        slope, n0 = law_fit(samples)
        t_end = maps[-1][0]
        print("%s: %d -> %d grains; mean-area rate %.4f (t >= %g); per grain (%d samples): slope %.4f "
              "(pi/3 = %.4f), n0 %.3f" % (directory, maps[0][1].grains(), maps[-1][1].grains(),
                                         mean_area_rate(maps, t_end / 3), t_end / 3, len(samples), slope,
                                         math.pi / 3, n0))


if __name__ == "__main__":
    main(sys.argv)
