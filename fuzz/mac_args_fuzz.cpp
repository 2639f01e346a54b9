// The `mac:` argument reader: the input is parsed as JSON, as the frame reader would hand it over,
// and read as every argument record.
#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "tools/cua/args.h"

namespace args = tools::cua::args;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = nlohmann::json::parse(fuzz_text(data, size), nullptr, false);
  if (value.is_discarded()) return 0;
  (void)args::read<args::TypeArgs>(value);
  (void)args::read<args::AxTreeArgs>(value);
  (void)args::read<args::ClickArgs>(value);
  (void)args::read<args::LookArgs>(value);
  (void)args::read<args::AxClickArgs>(value);
  (void)args::read<args::AxSetArgs>(value);
  (void)args::read<args::WebWire>(value);
  (void)args::read<args::ScreenshotArgs>(value);
  (void)args::read<args::ApplescriptArgs>(value);
  (void)args::read<args::ActWire>(value);
  (void)args::read<args::FocusAppArgs>(value);
  (void)args::read<args::KeyArgs>(value);
  return 0;
}
