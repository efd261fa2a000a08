#include "vostrel/tron/events.h"

#include "vostrel/base/json.h"
#include "vostrel/base/text.h"
#include "vostrel/tron/address.h"
#include "vostrel/tron/amount.h"

namespace vostrel {
namespace {

using Kind = json::Reader::Kind;

// An entry's members are read by their kind (entry::read...): a member of
// the wrong type marks the entry bad, not the reader failed, so the rest of
// the page can still be read.

struct RawEvent {
  bool hasTs = false, hasName = false, hasTx = false, hasResult = false;
  bool readable = true;
  int64_t blockTs = 0;
  int64_t eventIndex = -1;
  std::string name, txId;
  std::optional<std::string> contract;
  // The result's members: named, and the positional ones they repeat; an
  // empty text when of another type.
  std::optional<std::string> from, to, value, at0, at1, at2;
};

void readResult(json::Reader& r, RawEvent* e) {
  if (r.peek() != Kind::kObject) {
    r.skipValue();
    e->readable = false;
    return;
  }
  e->hasResult = true;
  r.enterObject();
  std::string name;
  while (r.nextMember(&name)) {
    std::optional<std::string>* slot = nullptr;
    bool amount = false;
    if (json::nameMatches(name, "from")) slot = &e->from;
    else if (json::nameMatches(name, "to")) slot = &e->to;
    else if (json::nameMatches(name, "value")) slot = &e->value, amount = true;
    else if (name == "0") slot = &e->at0;
    else if (name == "1") slot = &e->at1;
    else if (name == "2") slot = &e->at2, amount = true;
    if (slot == nullptr) {
      r.skipValue();
      continue;
    }
    std::string text;
    const bool ok = amount ? entry::readAmount(r, &text) : entry::readText(r, &text);
    if (!ok) text.clear();  // an empty text makes the field unusable below
    *slot = std::move(text);
  }
}

// A transfer, a skip (with its reason) or an event of another kind (when
// the query asked for Transfer only, an event of another name is no skip
// worth a line unless it names a watched recipient: kType with `to`).
bool decodeEntry(json::Reader& r, int decimals, Transfer* out, SkippedEntry* skip) {
  if (r.peek() != Kind::kObject) {
    r.skipValue();
    skip->reason = SkipReason::kUnreadable;
    return false;
  }
  RawEvent e;
  r.enterObject();
  std::string name;
  while (r.nextMember(&name)) {
    if (json::nameMatches(name, "block_timestamp")) {
      e.hasTs = entry::readBlockTime(r, &e.blockTs);
      if (!e.hasTs) e.blockTs = 0;
    } else if (json::nameMatches(name, "event_name")) {
      e.hasName = entry::readText(r, &e.name);
    } else if (json::nameMatches(name, "transaction_id")) {
      e.hasTx = entry::readText(r, &e.txId);
      if (!e.hasTx) e.txId.clear();
    } else if (json::nameMatches(name, "event_index")) {
      int64_t index = -1;
      std::string_view literal;
      if (r.peek() == Kind::kNumber && r.readNumber(&literal)) {
        index = parseInteger<int64_t>(literal).value_or(-1);
      } else if (r.peek() != Kind::kNumber) {
        r.skipValue();
      }
      e.eventIndex = index < 0 ? -1 : index;
    } else if (json::nameMatches(name, "contract_address")) {
      std::string contract;
      if (entry::readText(r, &contract)) e.contract = std::move(contract);
      else e.readable = false;
    } else if (json::nameMatches(name, "result")) {
      readResult(r, &e);
    } else {
      r.skipValue();
    }
  }
  // The named members repeat the positional ones; either will do.
  const std::string& from = e.from ? *e.from : e.at0.value_or("");
  const std::string& to = e.to ? *e.to : e.at1.value_or("");
  const std::string& value = e.value ? *e.value : e.at2.value_or("");
  const std::optional<std::string> toAddr = tronAddressFromHex(to);
  skip->txId = e.txId;
  skip->blockTs = e.blockTs;
  skip->to = toAddr.value_or("");
  if (!r.ok() || !e.readable || !e.hasTs || !e.hasName || !e.hasTx || !e.hasResult) {
    skip->reason = SkipReason::kUnreadable;
    return false;
  }
  if (e.name != "Transfer") {
    skip->reason = SkipReason::kType;
    skip->detail = e.name;
    return false;
  }
  const std::optional<std::string> fromAddr = tronAddressFromHex(from);
  if (!fromAddr || !toAddr) {
    skip->reason = SkipReason::kAddress;
    return false;
  }
  std::optional<std::string> amount = formatAmount(value, decimals);
  if (!amount) {
    skip->reason = SkipReason::kAmount;
    skip->detail = value;
    return false;
  }
  out->txId = std::move(e.txId);
  out->blockTs = e.blockTs;
  out->from = std::move(*fromAddr);
  out->to = *toAddr;
  out->value = std::move(*amount);
  out->eventIndex = e.eventIndex;
  out->contract = e.contract.value_or("");
  out->confirmed = true;  // asked with only_confirmed=true; only successful runs emit events
  return true;
}

// data: null empties the page; a later occurrence replaces an earlier one.
bool decodeEntries(json::Reader& r, int decimals, EventPage* page) {
  page->transfers.clear();
  page->skipped.clear();
  page->entries = 0;
  page->maxBlockTs = 0;
  if (r.peek() == Kind::kNull) return r.readNull();
  if (!r.enterArray()) return false;
  while (r.nextElement()) {
    Transfer transfer;
    SkippedEntry skip;
    ++page->entries;
    const bool ok = decodeEntry(r, decimals, &transfer, &skip);
    if (!r.ok()) return false;
    const int64_t ts = ok ? transfer.blockTs : skip.blockTs;
    if (ts > page->maxBlockTs) page->maxBlockTs = ts;
    if (ok) page->transfers.push_back(std::move(transfer));
    else page->skipped.push_back(std::move(skip));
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
  Result<EventPage> page = fetchTronGridPage<EventPage>(
      http, settings, eventsUrl(settings, sinceTs, fingerprint), limits, decodeEventsPage);
  if (page) screenTransfers(page->transfers, page->skipped, {}, settings.contract);
  return page;
}

}  // namespace vostrel
