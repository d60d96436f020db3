"""CPU back end for trellis-quantized linear layers.

The native modules ``kavo._C_cpu`` (kernels and layer) and ``kavo._C_quant``
(the encoder) need PyTorch's libraries, so torch is imported first.
"""

import torch  # noqa: F401  (loads libtorch before the extension)

from . import _C_cpu  # noqa: F401
from ._version import __version__
from .layer import TrellisLinear, hadamard_block_table
from .quant import quantize_linear, quantize_model, trellis_encode

__all__ = ["_C_cpu", "TrellisLinear", "hadamard_block_table", "trellis_encode",
           "quantize_linear", "quantize_model"]
