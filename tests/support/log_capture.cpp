#include "support/log_capture.h"

#include "util/log.h"

namespace testsupport {

void LogCapture::add(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  if (probe_) probed_.emplace_back(line, probe_());
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string LogCapture::text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

std::vector<std::string> LogCapture::matching(std::string_view piece) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (l.find(piece) != std::string::npos) out.push_back(l);
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
  probe_ = nullptr;
  probed_.clear();
}

void LogCapture::set_probe(std::function<size_t()> probe) {
  std::lock_guard lock(mu_);
  probe_ = std::move(probe);
}

std::vector<size_t> LogCapture::probed_at(std::string_view piece) const {
  std::lock_guard lock(mu_);
  std::vector<size_t> out;
  for (const auto& [l, v] : probed_)
    if (l.find(piece) != std::string::npos) out.push_back(v);
  return out;
}

std::shared_ptr<LogCapture> capture_logs(std::string_view filter) {
  auto capture = std::make_shared<LogCapture>();
  logging::Config c;
  c.filter = *logging::Filter::parse(filter);
  c.color = false;
  logging::install_for_test(c, [capture](std::string_view line) { capture->add(line); });
  return capture;
}

}  // namespace testsupport
