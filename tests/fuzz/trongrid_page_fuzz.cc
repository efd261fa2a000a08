// The TronGrid page decoder on any bytes: no crash, no sanitizer report, no
// leak; a decoded page holds only valid UTF-8, and six-decimal amounts on
// every confirmed transfer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/fuzz/fuzz_check.h"
#include "vostrel/tron/trongrid.h"

using vostrel::fuzz::check;
using vostrel::fuzz::validUtf8;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const vostrel::Result<vostrel::TransferPage> r = vostrel::decodeTransferPage(body);
  if (!r.ok()) {
    check(r.reason() == vostrel::kTronGridApiError, "the one decode error");
    return 0;
  }
  check(validUtf8(r->fingerprint), "fingerprint is valid UTF-8");
  for (const vostrel::Transfer& t : r->transfers) {
    check(validUtf8(t.from) && validUtf8(t.to) && validUtf8(t.txId), "texts are valid UTF-8");
    const bool sixDecimals = t.value.size() >= 8 && t.value[t.value.size() - 7] == '.';
    check(t.confirmed && sixDecimals, "a confirmed transfer with six decimals");
    check(!t.txId.empty() && t.blockTs > 0 && t.blockTs <= r->maxBlockTs, "id and block time");
  }
  check(r->transfers.size() + r->skipped.size() == r->entries, "entries counted");
  for (const vostrel::SkippedEntry& s : r->skipped)
    check(validUtf8(s.txId) && validUtf8(s.detail) && validUtf8(s.to), "texts are valid UTF-8");
  return 0;
}
