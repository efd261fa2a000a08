// The node source's translation of java-tron's JSON-RPC forms into TRON's:
// addresses, transaction ids, block times, amounts, error answers, logs.

#include "vostrel/tron/node_rpc.h"

#include <gtest/gtest.h>

#include "vostrel/tron/address.h"

namespace vostrel::noderpc {
namespace {

// Feeds hex words and literal JSON bodies straight to the noderpc functions, with no node or HTTP
// client between. The single-value readers give nullopt for input they refuse, while the body
// decoders return a Result whose status code tells a node's own error from a body that cannot be
// read. decodeLogs sorts the entries of a good answer into transfers, removed logs and skipped
// ones with a reason, so one bad entry does not fail the rest. word() and logJson() build the
// inputs, and the last test damages such logs by text replacement.
std::string word(std::string_view hex) {  // "0x" + hex left-padded to 64 digits
  return "0x" + std::string(64 - hex.size(), '0') + std::string(hex);
}

TEST(NodeRpc, TransferTopicIsKeccakOfTheEventSignature) {
  // keccak-256("Transfer(address,address,uint256)"), as every ERC-20 log has
  // it; the node test compares it with ethers' id() of the same text.
  EXPECT_STREQ(kTransferTopic, "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef");
}

TEST(NodeRpc, Uint256InDecimal) {
  EXPECT_EQ(uint256Decimal(word("0")), "0");
  // 0x17d7840 is 25000000, which is 25 units of a token with six decimals.
  EXPECT_EQ(uint256Decimal(word("17d7840")), "25000000");
  EXPECT_EQ(uint256Decimal(word("3b9aca00")), "1000000000");
  // One below the value before it, where the decimal text drops from ten digits to nine; uppercase
  // hex reads the same.
  EXPECT_EQ(uint256Decimal(word("3B9AC9FF")), "999999999");
  // 2^64, the first value that a 64-bit integer cannot hold.
  EXPECT_EQ(uint256Decimal(word("10000000000000000")), "18446744073709551616");
  EXPECT_EQ(uint256Decimal(word("de0b6b3a7640000")), "1000000000000000000");
  EXPECT_EQ(uint256Decimal("0x" + std::string(64, 'f')),
            "115792089237316195423570985008687907853269984665640564039457584007913129639935");
  // 2^255, the top bit alone: the word is read as unsigned, so this is no negative number.
  EXPECT_EQ(uint256Decimal("0x8" + std::string(63, '0')),
            "57896044618658097711785492504343953926634992332820282019728792003956564819968");
  // Exactly "0x" and 64 hex digits pass. The last three have the right length of 66 but lack the
  // prefix, hold a "g" or hold a minus sign, so a length check alone would not do.
  for (const std::string& bad : {std::string(""), std::string("0x"), std::string("0x17d7840"),
                                word("17d7840") + "0", std::string(66, '0'), "0x" + std::string(63, '0') + "g",
                                "0x-" + std::string(63, '0')}) {
    EXPECT_EQ(uint256Decimal(bad), std::nullopt) << bad;
  }
}

TEST(NodeRpc, AddressTopicsBecomeTAddresses) {
  // USDT's own address: 41a614f8...d13c is TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t.
  EXPECT_EQ(addressFromTopic(word("a614f803b6fd780986a42c78ec9c7f77e6ded13c")),
            "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t");
  EXPECT_EQ(addressFromTopic(word("A614F803B6FD780986A42C78EC9C7F77E6DED13C")),
            "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t");
  // 41 digits put a 1 into the padding above the 20 address bytes; the topic is refused, not cut
  // down to its last 40 digits.
  EXPECT_EQ(addressFromTopic(word("1a614f803b6fd780986a42c78ec9c7f77e6ded13c")), std::nullopt);
  // The bare 20-byte form is no topic: the padding must be there.
  EXPECT_EQ(addressFromTopic("0xa614f803b6fd780986a42c78ec9c7f77e6ded13c"), std::nullopt);
  EXPECT_EQ(contractParam("TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t"), "0xa614f803b6fd780986a42c78ec9c7f77e6ded13c");
  // The last character differs from the address above, so the Base58Check checksum no longer fits.
  EXPECT_EQ(contractParam("TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6u"), std::nullopt);
}

TEST(NodeRpc, TransactionHashBecomesTheTronId) {
  const std::string id = "0c5eb3a4b6d1e1b3c6c1f6b1a3c2d1e0f9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4";
  EXPECT_EQ(txIdFromHash("0x" + id), id);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Uppercase digits and "0X" give the same lowercase id, so one transaction has one spelling.
  EXPECT_EQ(txIdFromHash("0X" + upper), id);
  EXPECT_EQ(txIdFromHash(id), std::nullopt);
  // 63 digits: a short hash is refused, not padded.
  EXPECT_EQ(txIdFromHash("0x" + id.substr(1)), std::nullopt);
}

TEST(NodeRpc, Quantities) {
  EXPECT_EQ(readQuantity("0x0"), 0);
  EXPECT_EQ(readQuantity("0x3e8"), 1000);
  EXPECT_EQ(readQuantity("0x7fffffffffffffff"), INT64_MAX);
  // One past INT64_MAX is refused instead of wrapping to a negative block number.
  EXPECT_EQ(readQuantity("0x8000000000000000"), std::nullopt);
  // JSON-RPC quantities have no leading zeros.
  EXPECT_EQ(readQuantity("0x03e8"), std::nullopt);
  EXPECT_EQ(readQuantity("1000"), std::nullopt);
  EXPECT_EQ(readQuantity("0x"), std::nullopt);
  EXPECT_EQ(quantity(0), "0x0");
  EXPECT_EQ(quantity(1000), "0x3e8");
  // Compared as text, so the key order counts as well; blocks 16 and 31 become 0x10 and 0x1f.
  EXPECT_EQ(logsParams("0xab", 16, 31),
            "[{\"address\":\"0xab\",\"fromBlock\":\"0x10\",\"toBlock\":\"0x1f\",\"topics\":[\"" +
                std::string(kTransferTopic) + "\"]}]");
  EXPECT_EQ(request(7, "eth_blockNumber", "[]"), "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"eth_blockNumber\",\"params\":[]}");
}

TEST(NodeRpc, BlockTimestampInSecondsBecomesMilliseconds) {
  const Result<Block> b =
      decodeBlock(R"({"jsonrpc":"2.0","id":1,"result":{"number":"0x3e8","hash":"0x01","timestamp":"0x6553f100","transactions":[]}})");
  ASSERT_TRUE(b) << b.reason();
  EXPECT_EQ(b->number, 1000);
  // 0x6553f100 is 1700000000 seconds, times 1000.
  EXPECT_EQ(b->timestampMs, 1700000000000);
  const Result<Block> none = decodeBlock(R"({"jsonrpc":"2.0","id":1,"result":null})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.reason(), "no such block");
  // Without a timestamp the block fails as a whole, so no block time of zero can slip through.
  EXPECT_FALSE(decodeBlock(R"({"jsonrpc":"2.0","id":1,"result":{"number":"0x3e8"}})"));
  EXPECT_EQ(decodeBlockNumber(R"({"jsonrpc":"2.0","id":1,"result":"0x10"})").value(), 16);
}

TEST(NodeRpc, ErrorAnswersInAn200BodyFailWithTheirCode) {
  // java-tron answers a range past maxBlockRange with HTTP 200 and this body.
  const Result<Logs> range = decodeLogs(
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"exceed max block range: 5000","data":"{}"}})", "0xab");
  ASSERT_FALSE(range);
  EXPECT_EQ(range.status().code(), kRpcInvalidParams);
  EXPECT_EQ(range.reason(), "node error -32602: \"exceed max block range: 5000\"");
  const Result<Logs> many = decodeLogs(
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32005,"message":"query returned more than 10000 results"}})", "0xab");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.status().code(), kRpcLimitExceeded);
  // The error decides even when a null result stands beside it.
  const Result<int64_t> tag = decodeBlockNumber(
      R"({"jsonrpc":"2.0","id":3,"result":null,"error":{"code":-32602,"message":"TAG finalized not supported"}})");
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.status().code(), kRpcInvalidParams);
  for (const char* bad : {"", "[]", "{", "not json", R"({"jsonrpc":"2.0","id":1})",
                          R"({"jsonrpc":"2.0","id":1,"result":{}})", R"({"result":[]} x)"}) {
    const Result<Logs> r = decodeLogs(bad, "0xab");
    EXPECT_FALSE(r) << bad;
    // Code 0 marks a body that is no valid answer, apart from the node's own error codes. The list
    // includes a result of the wrong type and text after the closing brace.
    EXPECT_EQ(r.status().code(), 0) << bad;
  }
}

// tx, toHex and amountHex come without "0x", which is added here; block, index and contract bring
// their own.
std::string logJson(std::string_view tx, std::string_view block, std::string_view index,
                    std::string_view toHex, std::string_view amountHex, bool removed = false,
                    std::string_view contract = "0xa614f803b6fd780986a42c78ec9c7f77e6ded13c") {
  return std::string(R"({"address":")") + std::string(contract) + R"(","topics":[")" + kTransferTopic +
         R"(",")" + word("1111111111111111111111111111111111111111") + R"(",")" + word(toHex) +
         R"("],"data":")" + word(amountHex) + R"(","blockNumber":")" + std::string(block) +
         R"(","blockHash":"0x00","transactionHash":"0x)" + std::string(tx) +
         R"(","transactionIndex":"0x0","logIndex":")" + std::string(index) + R"(","removed":)" +
         (removed ? "true" : "false") + "}";
}

TEST(NodeRpc, LogsBecomeTransfers) {
  const std::string contract = "0xa614f803b6fd780986a42c78ec9c7f77e6ded13c";
  const std::string tx(64, 'a');
  const std::string to = "2222222222222222222222222222222222222222";
  // Six entries in order: a good log, a removed one, one of another contract, one with an
  // unreadable hash, a good one, and a bare 7 that is no object.
  const std::string body = R"({"jsonrpc":"2.0","id":1,"result":[)" +
                           logJson(tx, "0x10", "0x0", to, "17d7840") + "," +
                           logJson(std::string(64, 'B'), "0x10", "0x1", to, "1", /*removed=*/true) + "," +
                           logJson(tx, "0x11", "0x2", to, "17d7840", false, "0x3333333333333333333333333333333333333333") +
                           "," + logJson("zz", "0x11", "0x3", to, "1") + "," +
                           logJson(tx, "0x11", "0x4", to, "2625a0") + R"(,7]})";
  // The 6 is the number of decimals: 25000000 becomes "25.000000" and 0x2625a0, or 2500000,
  // becomes "2.500000".
  const Result<Logs> logs = decodeLogs(body, contract, 6);
  ASSERT_TRUE(logs) << logs.reason();
  // Counts what the node sent, whatever became of it: two transfers, one removed and three
  // skipped.
  EXPECT_EQ(logs->entries, 6u);
  ASSERT_EQ(logs->logs.size(), 2u);
  const Transfer& t = logs->logs[0].transfer;
  EXPECT_EQ(t.to, tronAddressFromHex("41" + to).value());
  EXPECT_EQ(t.from, tronAddressFromHex("41" + std::string(40, '1')).value());
  EXPECT_EQ(t.value, "25.000000");
  EXPECT_EQ(t.txId, tx);
  EXPECT_TRUE(t.confirmed);
  EXPECT_EQ(logs->logs[0].blockNumber, 16);
  EXPECT_EQ(logs->logs[0].logIndex, 0);
  EXPECT_EQ(logs->logs[1].transfer.value, "2.500000");
  // The log's own index 0x4, not its position among the transfers kept.
  EXPECT_EQ(logs->logs[1].transfer.eventIndex, 4);
  // The removed log is dropped, never a transfer.
  EXPECT_EQ(logs->removed, 1u);
  // Sent as uppercase B's; the id is lowercased here too.
  EXPECT_EQ(logs->removedTx, std::vector<std::string>{std::string(64, 'b')});
  ASSERT_EQ(logs->skipped.size(), 3u);
  EXPECT_EQ(logs->skipped[0].reason, SkipReason::kContract);
  EXPECT_EQ(logs->skipped[1].reason, SkipReason::kUnreadable);
  EXPECT_EQ(logs->skipped[2].reason, SkipReason::kUnreadable);
}

TEST(NodeRpc, LogsOfAnotherShapeAreSkipped) {
  const std::string contract = "0xa614f803b6fd780986a42c78ec9c7f77e6ded13c";
  const std::string tx(64, 'c');
  std::string fourTopics = logJson(tx, "0x1", "0x0", std::string(40, '2'), "1");
  // Swaps the bracket that closes the topics for a fourth topic and a new bracket. An ERC-721
  // Transfer has that shape, with a token id where an amount would be.
  fourTopics.replace(fourTopics.find("],\"data\""), 1, ",\"" + word("5") + "\"]");
  // The "ff" lands in the padding just above the 20 address bytes.
  std::string badTo = logJson(tx, "0x1", "0x1", "ff" + std::string(40, '2'), "1");
  std::string shortData = logJson(tx, "0x1", "0x2", std::string(40, '2'), "1");
  // 8 steps over the text "data":" to the value, and 66 is the length of the full word. "0x01"
  // would read as 1 but is not 32 bytes, so no amount is taken from it.
  shortData.replace(shortData.find("\"data\":\"") + 8, 66, "0x01");
  const Result<Logs> logs =
      decodeLogs(R"({"jsonrpc":"2.0","id":1,"result":[)" + fourTopics + "," + badTo + "," + shortData + "]}",
                 contract);
  ASSERT_TRUE(logs) << logs.reason();
  EXPECT_TRUE(logs->logs.empty());
  ASSERT_EQ(logs->skipped.size(), 3u);
  EXPECT_EQ(logs->skipped[0].reason, SkipReason::kType);
  EXPECT_EQ(logs->skipped[1].reason, SkipReason::kAddress);
  EXPECT_EQ(logs->skipped[2].reason, SkipReason::kAmount);
  // A skipped entry keeps its transaction id, so the payment can still be traced.
  EXPECT_EQ(logs->skipped[2].txId, tx);
}

}  // namespace
}  // namespace vostrel::noderpc
