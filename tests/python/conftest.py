import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import hostcuda_controls


@pytest.fixture
def host_layer():
    """The host device layer's controls, left clean after the test."""
    layer = hostcuda_controls.load()
    if layer is None:
        pytest.skip("needs the host device build")
    layer.reset_faults()
    layer.set_thread_order(0)
    yield layer
    layer.reset_faults()
    layer.set_thread_order(0)
