/*
 * Builds JSON-RPC request bodies for a TRON node and turns its answers into block numbers, blocks
 * and Transfer logs. Each decoder hands decodeReply a callback that reads the result in place;
 * decodeReply walks the envelope, decides between error and result, and words the failure. The
 * callbacks write into locals of their decoder, which uses them only once the returned Status is
 * good, so a half-read answer is dropped. Hex texts pass through small converters that answer
 * nullopt for a form they do not accept. No state is kept between calls.
 */
#include "vostrel/tron/node_rpc.h"

#include <array>
#include <functional>

#include "vostrel/base/json.h"
#include "vostrel/base/quote.h"
#include "vostrel/tron/address.h"
#include "vostrel/tron/amount.h"

namespace vostrel::noderpc {
namespace {

using Kind = json::Reader::Kind;

// -1 marks any other character; a caller whose text has not been through fixedHex must test for it
// before casting to unsigned.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0x" + exactly `digits` hex digits; the digits without the prefix.
std::optional<std::string_view> fixedHex(std::string_view text, size_t digits) {
  // The length is tested first, so text[0] and text[1] exist; for 64 digits it must be 66.
  if (text.size() != digits + 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    return std::nullopt;
  text.remove_prefix(2);
  for (char c : text)
    if (hexDigit(c) < 0) return std::nullopt;
  // Still a view into the caller's text, so it must not outlive that text.
  return text;
}

std::string lower(std::string_view hex) {
  std::string out(hex);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Reads one JSON-RPC answer: readResult gets the reader at `result` and
// answers whether it could read it. Fails with the node's error object, or
// with a reason when the body is no answer of the expected shape.
Status decodeReply(std::string_view body, const std::function<bool(json::Reader&)>& readResult) {
  json::Reader r(body);
  if (r.peek() != Kind::kObject) return Status::error("node answer is not a JSON-RPC object");
  r.enterObject();
  std::string name;
  // Members may come in any order, so the verdict waits for the end of the loop. hasResult means a
  // result was present, resultOk that the callback could read it.
  bool hasResult = false, hasError = false, resultOk = false, nullResult = false;
  int64_t code = 0;
  std::string message;
  while (r.nextMember(&name)) {
    if (name == "result" && r.peek() == Kind::kNull) {
      // Read once the whole answer is: beside an error it means nothing.
      r.readNull();
      nullResult = true;
    } else if (name == "result") {
      hasResult = true;
      resultOk = readResult(r);
      // The callback may turn a value down without consuming it, as decodeLogs does for a
      // non-array, so the reader's place is no longer known. Failing it marks the whole answer as
      // bad.
      if (!resultOk && r.ok()) r.fail();
    } else if (name == "error" && r.peek() == Kind::kObject) {
      hasError = true;
      r.enterObject();
      std::string member;
      while (r.nextMember(&member)) {
        // A code or message of another type is skipped and keeps its default of 0 or empty text.
        if (member == "code" && r.peek() == Kind::kNumber) {
          json::readInt64(r, &code);
        } else if (member == "message" && r.peek() == Kind::kString) {
          r.readString(&message);
        } else {
          r.skipValue();
        }
      }
    } else {
      r.skipValue();
    }
  }
  // An error outranks a result that was read, and is reported even from a body that breaks off
  // later, as long as no result was seen. A null error was skipped above and does not count.
  if (hasError && (r.ok() || !hasResult)) {
    return Status::error("node error " + std::to_string(code) + ": " + goQuote(message), static_cast<long>(code));
  }
  if (r.ok() && nullResult && !hasResult) {
    // The null is replayed from a reader of its own, since r is already past it. decodeBlock takes
    // it as a missing block; the other two decoders turn it down.
    json::Reader null("null");
    hasResult = true;
    resultOk = readResult(null);
    if (!resultOk) r.fail();
  }
  if (!r.ok() || !r.atEnd()) {
    return Status::error(hasResult && !resultOk ? "node answer's result is not of the expected shape"
                                                : "node answer is not one JSON-RPC object");
  }
  if (!hasResult) return Status::error("node answer holds neither a result nor an error");
  return Status();
}

// A member that must be a string; false (the value consumed) otherwise.
bool readText(json::Reader& r, std::string* out) {
  if (r.peek() != Kind::kString) {
    // Skipping the value leaves the reader at the next member, so a caller may carry on after
    // false; out stays as it was.
    r.skipValue();
    return false;
  }
  return r.readString(out);
}

}  // namespace

std::optional<int64_t> readQuantity(std::string_view text) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  text.remove_prefix(2);
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  // Sixteen hex digits are 64 bits, so the sum below cannot wrap, and the last test then drops
  // values with the top bit set. "0x1a" gives 1 * 16 + 10 = 26; "0x8000000000000000" is refused.
  if (text.size() > 16) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    const int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    n = n * 16 + static_cast<uint64_t>(d);
  }
  if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(n);
}

std::string quantity(int64_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Zero would leave the loop below without a digit; a negative n becomes "0x0" too.
  if (n <= 0) return "0x0";
  std::string digits;
  // Takes four bits at a time from the low end and puts each digit in front: 26 gives a, then 1,
  // so "0x1a".
  for (uint64_t v = static_cast<uint64_t>(n); v != 0; v >>= 4) digits.insert(digits.begin(), kDigits[v & 15]);
  return "0x" + digits;
}

std::optional<std::string> uint256Decimal(std::string_view hex) {
  const std::optional<std::string_view> digits = fixedHex(hex, 64);
  if (!digits) return std::nullopt;
  // Eight 32-bit words, most significant first, divided by 10^9 over and
  // over; each remainder is nine more decimal digits from the right.
  std::array<uint32_t, 8> words{};
  // Eight digits fill one word; fixedHex has checked them, so hexDigit cannot answer -1 here.
  for (size_t i = 0; i < 64; ++i)
    words[i / 8] = (words[i / 8] << 4) | static_cast<uint32_t>(hexDigit((*digits)[i]));
  std::string out;
  for (;;) {
    bool zero = true;
    uint64_t rem = 0;
    for (uint32_t& w : words) {
      // rem is below 10^9, so cur is below 10^9 * 2^32: it fits 64 bits and its quotient fits back
      // into 32.
      const uint64_t cur = (rem << 32) | w;
      w = static_cast<uint32_t>(cur / 1000000000u);
      rem = cur % 1000000000u;
      if (w != 0) zero = false;
    }
    std::string chunk = std::to_string(rem);
    // Inner groups need their leading zeros, the leftmost must not have them. For 1000000005 the
    // first pass leaves 1 in the last word and remainder 5, padded to "000000005"; the second
    // leaves zero and puts "1" in front.
    if (!zero) chunk.insert(0, 9 - chunk.size(), '0');
    out.insert(0, chunk);
    if (zero) break;
  }
  return out;
}

std::optional<std::string> addressFromTopic(std::string_view topic) {
  const std::optional<std::string_view> digits = fixedHex(topic, 64);
  if (!digits) return std::nullopt;
  // A nonzero digit here means a value wider than 20 bytes; cutting it off unseen would name some
  // other account.
  for (size_t i = 0; i < 24; ++i)
    if ((*digits)[i] != '0') return std::nullopt;
  return tronAddressFromHex("41" + std::string(digits->substr(24)));
}

std::optional<std::string> txIdFromHash(std::string_view hash) {
  const std::optional<std::string_view> digits = fixedHex(hash, 64);
  if (!digits) return std::nullopt;
  return lower(*digits);
}

std::optional<std::string> contractParam(std::string_view address) {
  const std::optional<std::string> hex = tronAddressToHex(address);
  if (!hex) return std::nullopt;
  return "0x" + hex->substr(2);
}

std::string request(int64_t id, std::string_view method, std::string_view paramsJson) {
  std::string body = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":";
  json::appendString(body, method);
  body += ",\"params\":";
  // Inserted without escaping, so the caller must pass complete JSON.
  body += paramsJson;
  body += '}';
  return body;
}

std::string logsParams(std::string_view contractHex, int64_t from, int64_t to) {
  std::string p = "[{\"address\":";
  json::appendString(p, contractHex);
  p += ",\"fromBlock\":";
  json::appendString(p, quantity(from));
  p += ",\"toBlock\":";
  json::appendString(p, quantity(to));
  p += ",\"topics\":[";
  // A single entry filters on the first topic alone and leaves sender and recipient open.
  json::appendString(p, kTransferTopic);
  p += "]}]";
  return p;
}

Result<int64_t> decodeBlockNumber(std::string_view body) {
  int64_t number = 0;
  const Status s = decodeReply(body, [&](json::Reader& r) {
    std::string text;
    if (!readText(r, &text)) return false;
    const std::optional<int64_t> n = readQuantity(text);
    if (!n) return false;
    number = *n;
    return true;
  });
  if (!s) return s;
  return number;
}

Result<Block> decodeBlock(std::string_view body) {
  Block block;
  bool null = false;
  const Status s = decodeReply(body, [&](json::Reader& r) {
    if (r.peek() == Kind::kNull) {
      // A null is accepted here and turned into an error after the status check; refusing it would
      // give the shape message instead of "no such block".
      null = true;
      return r.readNull();
    }
    if (r.peek() != Kind::kObject) return false;
    r.enterObject();
    std::string name;
    bool hasNumber = false, hasTs = false, good = true;
    while (r.nextMember(&name)) {
      if (name == "number" || name == "timestamp") {
        std::string text;
        std::optional<int64_t> n;
        if (readText(r, &text)) n = readQuantity(text);
        if (!n) {
          // Reading goes on so that the object is consumed to its end; good refuses the block
          // afterwards.
          good = false;
          continue;
        }
        if (name == "number") {
          block.number = *n, hasNumber = true;
        } else if (*n > INT64_MAX / 1000) {
          good = false;
        } else {
          block.timestampMs = *n * 1000, hasTs = true;
        }
      } else {
        r.skipValue();
      }
    }
    // Both members are required, or the zero defaults of Block would pass for real values.
    return r.ok() && good && hasNumber && hasTs;
  });
  if (!s) return s;
  if (null) return Status::error("no such block");
  return block;
}

// Each log is read whole, then tested in a fixed order: removed, identity, topics, contract,
// addresses, amount. The first test that fails decides the reason, and reading goes on with the
// next log. On success, entries equals the logs kept, skipped and removed together.
Result<Logs> decodeLogs(std::string_view body, std::string_view contractHex, int decimals) {
  Logs out;
  const Status s = decodeReply(body, [&](json::Reader& r) {
    if (r.peek() != Kind::kArray) return false;
    r.enterArray();
    while (r.nextElement()) {
      ++out.entries;
      if (r.peek() != Kind::kObject) {
        r.skipValue();
        out.skipped.push_back({SkipReason::kUnreadable, "", 0, "", "a log that is not an object"});
        continue;
      }
      r.enterObject();
      // Fresh for each log. A member that is absent or no string leaves its text empty, and an
      // empty hash, number, index or data is refused by its converter below.
      std::string name, address, data, hash, blockNumber, logIndex;
      std::vector<std::string> topics;
      bool topicsOk = true, removed = false;
      while (r.nextMember(&name)) {
        if (name == "address") {
          readText(r, &address);
        } else if (name == "data") {
          readText(r, &data);
        } else if (name == "transactionHash") {
          readText(r, &hash);
        } else if (name == "blockNumber") {
          readText(r, &blockNumber);
        } else if (name == "logIndex") {
          readText(r, &logIndex);
        } else if (name == "removed") {
          if (r.peek() == Kind::kBool) {
            r.readBool(&removed);
          } else {
            r.skipValue();
          }
        } else if (name == "topics") {
          if (r.peek() != Kind::kArray) {
            r.skipValue();
            topicsOk = false;
            continue;
          }
          r.enterArray();
          while (r.nextElement()) {
            std::string topic;
            // The unread topic is still pushed, as empty text, so the count stays that of the
            // answer.
            if (!readText(r, &topic)) topicsOk = false;
            topics.push_back(std::move(topic));
          }
        } else {
          r.skipValue();
        }
      }
      // Broken JSON fails the whole answer, as a log cut short must not be judged by the fields
      // read so far.
      if (!r.ok()) return false;
      const std::optional<std::string> txId = txIdFromHash(hash);
      const std::optional<int64_t> number = readQuantity(blockNumber);
      const std::optional<int64_t> index = readQuantity(logIndex);
      // Tested before readability, so a removed log with a bad hash still counts as removed and
      // its hash is listed as received.
      if (removed) {
        ++out.removed;
        out.removedTx.push_back(txId.value_or(hash));
        continue;
      }
      SkippedEntry skip;
      skip.txId = txId.value_or("");
      if (!txId || !number || !index) {
        skip.reason = SkipReason::kUnreadable;
        skip.detail = !txId ? hash : !number ? blockNumber : logIndex;
        out.skipped.push_back(std::move(skip));
        continue;
      }
      std::optional<std::string> to, from;
      // topics[1] and topics[2] exist only under this test. A bad address is not reported yet, so
      // that a log of another type or contract gets that reason instead.
      if (topicsOk && topics.size() == 3) {
        from = addressFromTopic(topics[1]);
        to = addressFromTopic(topics[2]);
      }
      if (!topicsOk || topics.size() != 3 || lower(topics[0]) != kTransferTopic) {
        skip.reason = SkipReason::kType;
        skip.detail = topics.empty()                         ? "a log without topics"
                      : lower(topics[0]) != kTransferTopic ? topics[0]
                                                           : "Transfer with " + std::to_string(topics.size()) + " topics";
        out.skipped.push_back(std::move(skip));
        continue;
      }
      skip.to = to.value_or("");
      if (lower(address) != lower(contractHex)) {
        skip.reason = SkipReason::kContract;
        skip.detail = address;
        out.skipped.push_back(std::move(skip));
        continue;
      }
      if (!from || !to) {
        skip.reason = SkipReason::kAddress;
        skip.detail = !from ? topics[1] : topics[2];
        out.skipped.push_back(std::move(skip));
        continue;
      }
      const std::optional<std::string> raw = uint256Decimal(data);
      const std::optional<std::string> value = raw ? formatAmount(*raw, decimals) : std::nullopt;
      if (!value) {
        skip.reason = SkipReason::kAmount;
        skip.detail = data;
        out.skipped.push_back(std::move(skip));
        continue;
      }
      Log log;
      log.transfer.from = *from;
      log.transfer.to = *to;
      log.transfer.value = *value;
      log.transfer.txId = *txId;
      // Set without a look at the block's depth, so it holds only when the caller asks for blocks
      // up to the confirmed one.
      log.transfer.confirmed = true;
      log.transfer.eventIndex = *index;
      log.blockNumber = *number;
      log.logIndex = *index;
      out.logs.push_back(std::move(log));
    }
    return r.ok();
  });
  if (!s) return s;
  return out;
}

}  // namespace vostrel::noderpc
