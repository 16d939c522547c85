#include "pkg/plugin/fields/string_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnix {
namespace {

// Every scan, at every distance up to past two 64-byte loads, stops at the
// first quote, backslash or control character (NUL, 0x1F, but not 0x20,
// 0x7F or bytes of multi-byte UTF-8) and at nothing else.
TEST(StringScanTest, EveryWidthStopsAtTheFirstSpecialByte) {
  std::vector<std::pair<std::string, string_scan_internal::Scan>> scans = {
      {"inline", &FindStringSpecial},
      {"avx2", string_scan_internal::Avx2Scan()},
      {"avx512", string_scan_internal::Avx512Scan()},
  };
  const std::string plain = "a Z~\x7f\xc3\xa9\xe2\x82\xac ";
  for (const auto& [name, scan] : scans) {
    if (scan == nullptr) continue;  // not on this processor
    for (char special : {'"', '\\', '\0', '\n', '\x1f'}) {
      for (size_t at = 0; at < 140; ++at) {
        std::string text;
        while (text.size() < at) text += plain[text.size() % plain.size()];
        text += special;
        text += "\"";
        const size_t used = text.size();
        text.append(64 + 1, '\0');
        ASSERT_EQ(scan(text.data()) - text.data(), static_cast<std::ptrdiff_t>(at))
            << name << " " << int(special) << " at " << at << " of " << used;
      }
    }
  }
}

}  // namespace
}  // namespace quarnix
