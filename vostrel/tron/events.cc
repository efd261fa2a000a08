#include "vostrel/tron/events.h"

#include "vostrel/base/json.h"
#include "vostrel/base/text.h"
#include "vostrel/tron/address.h"
#include "vostrel/tron/amount.h"

namespace vostrel {
namespace {

using Kind = json::Reader::Kind;

// An entry's members are read by their kind, never by json::readString and
// the like: a member of the wrong type marks the entry bad, not the reader
// failed, so the rest of the page can still be read.

// A non-empty string, else *bad.
void readText(json::Reader& r, std::string* out, bool* bad) {
  if (r.peek() != Kind::kString) {
    r.skipValue();
    *bad = true;
    return;
  }
  out->clear();
  if (r.readString(out) && out->empty()) *bad = true;
}

// An integer in the signed 64-bit range (no fraction, no exponent), else *bad.
void readInteger(json::Reader& r, int64_t* out, bool* bad) {
  std::string_view literal;
  if (r.peek() != Kind::kNumber) {
    r.skipValue();
    *bad = true;
    return;
  }
  if (!r.readNumber(&literal)) return;
  if (const std::optional<int64_t> v = parseInteger<int64_t>(literal)) {
    *out = *v;
  } else {
    *bad = true;
  }
}

struct RawEvent {
  bool bad = false;
  bool hasTs = false, hasName = false, hasTx = false, hasResult = false;
  int64_t blockTs = 0;
  std::string name, txId;
  // The result's members: named, and the positional ones they repeat.
  std::optional<std::string> from, to, value, at0, at1, at2;
};

void readResult(json::Reader& r, RawEvent* e) {
  if (r.peek() != Kind::kObject) {
    r.skipValue();
    e->bad = true;
    return;
  }
  e->hasResult = true;
  r.enterObject();
  std::string name;
  while (r.nextMember(&name)) {
    std::optional<std::string>* slot = nullptr;
    if (json::nameMatches(name, "from")) slot = &e->from;
    else if (json::nameMatches(name, "to")) slot = &e->to;
    else if (json::nameMatches(name, "value")) slot = &e->value;
    else if (name == "0") slot = &e->at0;
    else if (name == "1") slot = &e->at1;
    else if (name == "2") slot = &e->at2;
    if (slot == nullptr) {
      r.skipValue();
      continue;
    }
    std::string text;
    bool bad = false;
    readText(r, &text, &bad);
    if (bad) text.clear();  // an empty text makes the field unusable below
    *slot = std::move(text);
  }
}

enum class EntryKind { kTransfer, kOther, kMalformed };

EntryKind decodeEntry(json::Reader& r, int decimals, Transfer* out) {
  if (r.peek() != Kind::kObject) {
    r.skipValue();
    return EntryKind::kMalformed;
  }
  RawEvent e;
  r.enterObject();
  std::string name;
  while (r.nextMember(&name)) {
    if (json::nameMatches(name, "block_timestamp")) {
      e.hasTs = true;
      readInteger(r, &e.blockTs, &e.bad);
    } else if (json::nameMatches(name, "event_name")) {
      e.hasName = true;
      readText(r, &e.name, &e.bad);
    } else if (json::nameMatches(name, "transaction_id")) {
      e.hasTx = true;
      readText(r, &e.txId, &e.bad);
    } else if (json::nameMatches(name, "result")) {
      readResult(r, &e);
    } else {
      r.skipValue();
    }
  }
  if (!r.ok() || e.bad || !e.hasTs || !e.hasName) return EntryKind::kMalformed;
  out->blockTs = e.blockTs;
  if (e.name != "Transfer") return EntryKind::kOther;
  // The named members repeat the positional ones; either will do.
  const std::string& from = e.from ? *e.from : e.at0.value_or("");
  const std::string& to = e.to ? *e.to : e.at1.value_or("");
  const std::string& value = e.value ? *e.value : e.at2.value_or("");
  if (!e.hasTx || !e.hasResult) return EntryKind::kMalformed;
  std::optional<std::string> fromAddr = tronAddressFromHex(from);
  std::optional<std::string> toAddr = tronAddressFromHex(to);
  std::optional<std::string> amount = formatAmount(value, decimals);
  if (!fromAddr || !toAddr || !amount) return EntryKind::kMalformed;
  out->txId = std::move(e.txId);
  out->from = std::move(*fromAddr);
  out->to = std::move(*toAddr);
  out->value = std::move(*amount);
  out->confirmed = true;  // asked with only_confirmed=true; only successful runs emit events
  return EntryKind::kTransfer;
}

// data: null empties the page; a later occurrence replaces an earlier one.
bool decodeEntries(json::Reader& r, int decimals, EventPage* page) {
  page->transfers.clear();
  page->entries = page->malformed = 0;
  page->maxBlockTs = 0;
  if (r.peek() == Kind::kNull) return r.readNull();
  if (!r.enterArray()) return false;
  while (r.nextElement()) {
    Transfer transfer;
    ++page->entries;
    const EntryKind kind = decodeEntry(r, decimals, &transfer);
    if (kind == EntryKind::kMalformed) {
      ++page->malformed;
      continue;
    }
    if (transfer.blockTs > page->maxBlockTs) page->maxBlockTs = transfer.blockTs;
    if (kind == EntryKind::kTransfer) page->transfers.push_back(std::move(transfer));
  }
  return r.ok();
}

}  // namespace

std::string eventsUrl(const TronGridSettings& settings, int64_t sinceTs,
                      std::string_view fingerprint) {
  std::string url = settings.baseUrl;
  url += "/v1/contracts/";
  url += percentEncode(settings.contract);
  url += "/events?event_name=Transfer&only_confirmed=true";
  if (sinceTs > 0) {
    url += "&order_by=block_timestamp,asc&min_block_timestamp=";
    url += std::to_string(sinceTs);
  }
  url += "&limit=";
  url += std::to_string(kEventsPageSize);
  if (!fingerprint.empty()) {
    url += "&fingerprint=";
    url += percentEncode(fingerprint);
  }
  return url;
}

Result<EventPage> decodeEventsPage(std::string_view body, int decimals) {
  EventPage page;
  const auto readData = [&](json::Reader& r) { decodeEntries(r, decimals, &page); };
  if (!decodePage(body, readData, &page.fingerprint)) return Status::error(kTronGridApiError);
  return page;
}

Result<EventPage> fetchEvents(HttpClient& http, const TronGridSettings& settings, int64_t sinceTs,
                              std::string_view fingerprint, const HttpLimits& limits) {
  return fetchTronGridPage<EventPage>(http, settings, eventsUrl(settings, sinceTs, fingerprint),
                                      limits, decodeEventsPage);
}

}  // namespace vostrel
