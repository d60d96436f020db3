// The _C_cpu module: the registration table of the Python functions. The
// operations live in libkavo_ops, which this module links; importing the
// module therefore also registers them with the dispatcher.
#include <torch/extension.h>

#include <string>

#include "kavo_ops_cpu.h"
#include "kavo_trellis_cpu.h"

using kavo_ops::blockdiag_fht_cpu;
using kavo_ops::decompress_trellis_3inst_cpu;
using kavo_ops::fused_linear_trellis_3inst_cpu;
using kavo_ops::fused_linear_trellis_3inst_rvq2_cpu;
using kavo_ops::isa_available;
using kavo_ops::kernel_supported;
using kavo_ops::lut_cpu;
using kavo_ops::matmul_trellis_3inst_cpu;
using kavo_ops::matvec_trellis_3inst_cpu;
using kavo_ops::set_decode_variant;
using kavo_ops::set_isa;

// pybind11 requires this name to match the file name of the built extension, or the import fails.
PYBIND11_MODULE(_C_cpu, m) {
  namespace py = pybind11;
  // allow_r1 defaults to false, so Python callers who omit it get the narrower packed layouts.
  m.def("kavo_decompress_trellis_3inst_cpu", &decompress_trellis_3inst_cpu,
        py::arg("trellis_packed"), py::arg("m"), py::arg("k"),
        py::arg("allow_r1") = false);
  // This takes no arguments, so no names are declared.
  m.def("kavo_trellis_3inst_lut_cpu", &lut_cpu);
  m.def("kavo_trellis_cpu_kernel_supported", &kernel_supported, py::arg("m"),
        py::arg("k"));
  // A lambda is used to copy the C string into a Python str. The first call resolves the tier, and
  // that can raise if KAVO_CPU_ISA names a bad tier.
  m.def("kavo_cpu_active_isa",
        [] { return std::string(kavo_cpu::active_name()); });
  m.def("kavo_cpu_isa_available", &isa_available, py::arg("name"));
  m.def("kavo_cpu_set_isa", &set_isa, py::arg("name"));
  // Passing None for out reaches the operation as an empty std::optional; accum defaults to false,
  // so by default the result overwrites rather than adds.
  m.def("kavo_decode_matvec_trellis_3inst_cpu", &matvec_trellis_3inst_cpu,
        py::arg("x"), py::arg("trellis_packed"), py::arg("m"), py::arg("k"),
        py::arg("wscale") = 1.0, py::arg("out") = py::none(),
        py::arg("accum") = false);
  m.def("kavo_blockdiag_fht_cpu", &blockdiag_fht_cpu, py::arg("x"),
        py::arg("meta"));
  m.def("kavo_decode_matmul_trellis_3inst_cpu", &matmul_trellis_3inst_cpu,
        py::arg("x"), py::arg("trellis_packed"), py::arg("m"), py::arg("k"),
        py::arg("wscale") = 1.0, py::arg("out") = py::none(),
        py::arg("accum") = false);
  // No argument has a default, so Python callers must pass all eleven.
  m.def("kavo_fused_linear_trellis_3inst_cpu", &fused_linear_trellis_3inst_cpu,
        py::arg("x"), py::arg("sv"), py::arg("su"), py::arg("trellis_packed"),
        py::arg("blocks_n_meta"), py::arg("blocks_m_meta"), py::arg("wscale"),
        py::arg("in_features"), py::arg("out_features"), py::arg("n_pad"),
        py::arg("m_pad"));
  // This takes the second packed stage and its inverse residual scale in addition to the arguments
  // of the single-stage layer.
  m.def("kavo_fused_linear_trellis_3inst_rvq2_cpu",
        &fused_linear_trellis_3inst_rvq2_cpu, py::arg("x"), py::arg("sv"),
        py::arg("su"), py::arg("trellis_packed"), py::arg("trellis_packed2"),
        py::arg("blocks_n_meta"), py::arg("blocks_m_meta"), py::arg("wscale"),
        py::arg("inv_resid_scale2"), py::arg("in_features"),
        py::arg("out_features"), py::arg("n_pad"), py::arg("m_pad"));
  m.def("kavo_cpu_set_decode_variant", &set_decode_variant, py::arg("variant"));
}
