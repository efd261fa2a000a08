// The node source's wire side: the Ethereum-compatible JSON-RPC that a TRON
// full node (java-tron) serves, read into the same Transfer records as
// TronGrid's pages give. java-tron's answers differ from TRON's own forms:
//
//   - addresses are 20-byte "0x" hex without the 41 prefix (a topic holds
//     them left-padded to 32 bytes): base58check of 0x41 || the 20 bytes;
//   - transactionHash is the TRON transaction id with "0x" in front: the id
//     is the 64 hex digits after it, in lower case;
//   - a block's timestamp is in seconds: block_ts is it times 1000;
//   - an error is a JSON-RPC error object, often in an HTTP 200 answer:
//     -32602 for a range past maxBlockRange or fromBlock > toBlock, -32005
//     past 10,000 results.
//
// Stateless; writes no log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostrel/base/status.h"
#include "vostrel/tron/trongrid.h"

namespace vostrel {

// keccak-256 of "Transfer(address,address,uint256)": topics[0] of every
// ERC-20 / TRC-20 Transfer log.
inline constexpr char kTransferTopic[] =
    "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef";

// JSON-RPC error codes a node gives for a read it will not serve.
inline constexpr long kRpcInvalidParams = -32602;  // java-tron: past maxBlockRange, from > to
inline constexpr long kRpcLimitExceeded = -32005;  // java-tron: more than 10,000 results

namespace noderpc {

// A quantity ("0x" + hex digits, no leading zero but for "0x0") as a block
// number; nullopt for any other text or one past 63 bits.
std::optional<int64_t> readQuantity(std::string_view text);
// The quantity form of n >= 0.
std::string quantity(int64_t n);

// The 32 bytes of a log's `data` ("0x" + 64 hex digits, either case) as an
// unsigned 256-bit integer in decimal, without leading zeros ("0" for zero).
// nullopt for any other text.
std::optional<std::string> uint256Decimal(std::string_view hex);

// The T-address in an address topic: "0x" + 64 hex digits whose first 24
// are zeros (an address left-padded to 32 bytes). nullopt for any other.
std::optional<std::string> addressFromTopic(std::string_view topic);

// The TRON transaction id of a transactionHash: "0x" + 64 hex digits ->
// the 64 digits in lower case. nullopt for any other text.
std::optional<std::string> txIdFromHash(std::string_view hash);

// The "0x" + 40 lower-case hex digits form of a T-address, as eth_getLogs
// takes a contract; nullopt when it is no T-address.
std::optional<std::string> contractParam(std::string_view address);

// The request body of one call: {"jsonrpc":"2.0","id":id,"method":..,
// "params":<paramsJson>}; paramsJson is a JSON array text.
std::string request(int64_t id, std::string_view method, std::string_view paramsJson);

// eth_getLogs' params for the token's Transfer logs in [from, to].
std::string logsParams(std::string_view contractHex, int64_t from, int64_t to);

// What a reply carries. Every decoder fails with the node's error as
// `node error <code>: "<message>"` and the code as code() when the answer
// holds an error object (whatever the HTTP status: java-tron answers 200),
// and with a reason naming what could not be read (code 0) when the body is
// not one JSON-RPC answer of the expected shape.

// eth_blockNumber: the head block's number.
Result<int64_t> decodeBlockNumber(std::string_view body);

struct Block {
  int64_t number = 0;
  int64_t timestampMs = 0;  // the block's timestamp (seconds) times 1000
};
// eth_getBlockByNumber(tag or number, false). A null result (no such block,
// or a tag the node does not know as a block yet) fails with "no such block".
Result<Block> decodeBlock(std::string_view body);

struct Log {
  Transfer transfer;  // blockTs 0: the block's time is asked separately
  int64_t blockNumber = 0;
  int64_t logIndex = 0;  // also transfer.eventIndex
};
struct Logs {
  std::vector<Log> logs;               // readable Transfer logs, in answer order
  std::vector<SkippedEntry> skipped;   // the logs left out, each with its reason
  size_t removed = 0;                  // logs marked removed: true, never announced
  std::vector<std::string> removedTx;  // their transaction ids as read
  size_t entries = 0;                  // logs in the answer, whatever became of them
};
// eth_getLogs. A log is skipped alone, with its reason: kUnreadable when it
// is not an object or lacks a readable transactionHash, blockNumber or
// logIndex; kType when its topics are not [Transfer, from, to] (an ERC-721
// Transfer has four); kContract when its address is not contractHex;
// kAddress when a topic holds no address; kAmount when `data` is not 32
// bytes. removed: true logs are counted in `removed` and dropped. The
// result must be an array.
Result<Logs> decodeLogs(std::string_view body, std::string_view contractHex,
                        int decimals = kDefaultTokenDecimals);

}  // namespace noderpc
}  // namespace vostrel
