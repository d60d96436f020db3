// Runs a TorchScript model that holds kavo layers (saved from Python with
// torch.jit.trace or torch.jit.script) without Python:
//
//   kavo_run_scripted MODEL INPUT [OUTPUT]
//
// INPUT is a tensor written by Python's torch.save; the model's output is
// written to OUTPUT in the same format (torch.load reads it). The tier is
// chosen as in Python (KAVO_CPU_ISA, else the best the processor has).
#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/script.h>
#include <torch/serialize.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<char> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const char* path, const std::vector<char>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error(std::string("cannot write ") + path);
}

std::string shape(const at::Tensor& t) {
  std::string s = "(";
  for (int64_t i = 0; i < t.dim(); ++i)
    s += (i ? ", " : "") + std::to_string(t.size(i));
  return s + ")";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s MODEL INPUT [OUTPUT]\n", argv[0]);
    return 2;
  }
  try {
    // The registered operations are reachable by name, like any other.
    const auto active_isa = c10::Dispatcher::singleton()
                                .findSchemaOrThrow("kavo::cpu_active_isa", "")
                                .typed<std::string()>();
    torch::jit::Module model = torch::jit::load(argv[1]);
    model.eval();
    const at::Tensor x = torch::pickle_load(read_file(argv[2])).toTensor();
    at::Tensor y;
    {
      const torch::NoGradGuard no_grad;
      y = model.forward({x}).toTensor();
    }
    std::printf("kavo_run_scripted: tier %s, input %s %s -> output %s %s\n",
                active_isa.call().c_str(), shape(x).c_str(),
                c10::toString(x.scalar_type()), shape(y).c_str(),
                c10::toString(y.scalar_type()));
    const at::Tensor yf = y.to(at::kDouble).flatten();
    std::printf("  sum %.9g, first values", yf.sum().item<double>());
    for (int64_t i = 0; i < std::min<int64_t>(4, yf.numel()); ++i)
      std::printf(" %.9g", yf[i].item<double>());
    std::printf("\n");
    if (argc == 4) write_file(argv[3], torch::pickle_save(y));
  } catch (const c10::Error& e) {
    // The message alone: the library's backtrace says nothing to a user.
    std::fprintf(stderr, "kavo_run_scripted: %s\n", e.what_without_backtrace());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavo_run_scripted: %s\n", e.what());
    return 1;
  }
  return 0;
}
