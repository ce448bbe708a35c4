"""What the table-driven checks share besides the harness itself: how two
arrays of samples differ, said so that a failure points at the sample."""


def differences(got, want):
    """'' when the two arrays are equal, else where and how they differ."""
    if got.shape != want.shape:
        return f"shape {got.shape}, {want.shape} expected"
    bad = [tuple(int(i) for i in at) for at in zip(*(got != want).nonzero())]
    if not bad:
        return ""
    return (f"{len(bad)} of {got.size} samples differ, first at {bad[0]}: "
            f"{got[bad[0]]} where {want[bad[0]]} was expected")
