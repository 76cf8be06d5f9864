// Chain rules of the development node, driven through its RPC methods in process:
// auction stages, bid checks, auction outcomes and balances, multisig signature
// counting, locked-wallet refusals, recovery and persistence.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"
#include "words.h"

namespace qnd::testing {
namespace {

// Base units per QLN. RPC amounts are integers in these units, so a 15 QLN lockup reads as
// 15,000,000.
constexpr std::int64_t QLN = 1'000'000;

// Four wallets each mine two blocks. The miner wallet's blocks come last, so the earlier rewards
// pass maturity, which SendsAndHistory shows takes one further block. The miner wallet's own last
// reward stays immature.
struct Funded : InProcessNode {
  std::string alice, bob, carol, burn;
  Funded() {
    alice = wallet("alice");
    bob = wallet("bob");
    carol = wallet("carol");
    burn = wallet("miner");
    mine(2, alice);
    mine(2, bob);
    mine(2, carol);
    mine(2, burn);  // matures the others' rewards
  }
  // Reads only the state string from getnameinfo.
  std::string state(const std::string& name) {
    return call("getnameinfo", {name})["state"].get<std::string>();
  }
};

// A name opened at height H reads OPENING before H+2, BIDDING before H+5, REVEAL before H+8, then
// CLOSED, and EXPIRED by H+48. For example, at H+5 biddingEnd is reached and the state is REVEAL.
TEST(DevnodeAuction, StagesChangeAtTheirHeights) {
  Funded f;
  f.call("sendopen", {"quill"}, "alice");
  // sendopen only enters the mempool; the name reads PENDING until a block includes it.
  EXPECT_EQ(f.state("quill"), "PENDING");
  f.mine(1, f.burn);
  // The block that included the open is the height getnameinfo reports for the name.
  const int open_height = f.height();
  auto info = f.call("getnameinfo", {"quill"});
  EXPECT_EQ(info["height"], open_height);
  EXPECT_EQ(info["auction"]["openEnd"], open_height + 2);
  EXPECT_EQ(info["auction"]["biddingEnd"], open_height + 5);
  EXPECT_EQ(info["auction"]["revealEnd"], open_height + 8);
  struct Row {
    int blocks_after_open;
    const char* state;
  };
  const Row rows[] = {{0, "OPENING"}, {1, "OPENING"}, {2, "BIDDING"}, {4, "BIDDING"},
                      {5, "REVEAL"},  {7, "REVEAL"},  {8, "CLOSED"},  {48, "EXPIRED"}};
  // The loop only mines forward, so rows must stay in ascending order of blocks_after_open.
  for (const Row& r : rows) {
    while (f.height() < open_height + r.blocks_after_open) f.mine(1, f.burn);
    EXPECT_EQ(f.state("quill"), r.state) << "after " << r.blocks_after_open << " blocks";
  }
  // No bids were revealed, so the closed name could be opened again; expired certainly can.
  EXPECT_NO_THROW(f.call("sendopen", {"quill"}, "bob"));
}

TEST(DevnodeAuction, NamesThatCannotBeOpened) {
  Funded f;
  struct Row {
    json params;
    const char* error;
  };
  const Row rows[] = {
      {{"localhost"}, "Invalid covenant: name is blacklisted (state: INACTIVE)"},
      {{"ab"}, "Invalid covenant: name is not yet released (state: INACTIVE)"},
      {{"github"}, "Invalid covenant: reserved name needs a valid DNSSEC proof (state: INACTIVE)"},
      {{"www.quill"}, "Invalid covenant: parent not registered (state: INACTIVE)"},
      {{"Bad_Name"}, "invalid name \"Bad_Name\""},
  };
  // Each error is compared in full, including the "(state: ...)" suffix.
  for (const Row& r : rows) EXPECT_EQ(f.fails("sendopen", r.params, "alice"), r.error) << r.params.dump();
  // A reserved name opens when its proof domain is passed as a second parameter. A second open for
  // the same name while the first is unconfirmed is refused as PENDING.
  EXPECT_NO_THROW(f.call("sendopen", {"github", "github.com"}, "alice"));
  EXPECT_EQ(f.fails("sendopen", {"github", "github.org"}, "bob"),
            "Invalid covenant: name is already being opened (state: PENDING)");
  auto info = f.call("getnameinfo", {"github"});
  EXPECT_EQ(info["dnssecRequired"], true);
  EXPECT_EQ(info["restriction"], "reserved");
  // "ab" becomes openable at rolloutHeight 1000, far beyond the fixture's chain.
  EXPECT_EQ(f.call("getnameinfo", {"ab"})["rolloutHeight"], 1000);
  // The proof's binding address is the calling wallet's address.
  auto proof = f.call("verifydnssecproof", {"github", "github.com"}, "alice");
  EXPECT_EQ(proof["valid"], true);
  EXPECT_EQ(proof["bindingAddress"], f.alice);
}

// Bids are refused while OPENING; two more blocks bring the name into BIDDING. Fractional and
// string amounts that parse, like 0.5 and "1.25", are accepted, while "x" is refused. "abc"
// refuses 50 as below its minimum and accepts 100.
TEST(DevnodeAuction, BidChecks) {
  Funded f;
  f.call("sendopen", {"quill"}, "alice");
  f.call("sendopen", {"abc"}, "alice");
  f.mine(1, f.burn);
  EXPECT_EQ(f.fails("sendbid", {"quill", 5, 6}, "bob"),
            "Invalid covenant: name is not in bidding (state: OPENING)");
  f.mine(2, f.burn);
  struct Row {
    json params;
    const char* error;  // "" when the bid is accepted
  };
  const Row rows[] = {
      {{"quill", 5, 4}, "lockup must be at least the bid value"},
      {{"quill", 5, 5}, ""},
      {{"quill", 0.5, "1.25"}, ""},
      {{"quill", "x", 1}, "bid and lockup must be whole-QLN amounts"},
      {{"quill", 1, 100000000}, "insufficient funds"},
      {{"abc", 50, 200}, "bid is below the minimum bid"},
      {{"abc", 100, 100}, ""},
  };
  // fails returns "(no error)" when the call succeeds, which is what accepted rows are compared
  // with.
  for (const Row& r : rows) {
    std::string got = f.fails("sendbid", r.params, "bob");
    EXPECT_EQ(got, *r.error ? r.error : "(no error)") << r.params.dump();
  }
  // Both accepted quill bids are unconfirmed, so each shows height -1, and getauctionbids marks
  // them pending.
  auto bids = f.call("getbids", {"quill"}, "bob");
  ASSERT_EQ(bids.size(), 2u);
  for (auto& b : bids) {
    EXPECT_EQ(b["height"], -1);
    EXPECT_EQ(b["own"], true);
  }
  EXPECT_EQ(f.call("getauctionbids", {"quill"}).size(), 2u);
  EXPECT_EQ(f.call("getauctionbids", {"quill"})[0]["pending"], true);
}

// Alice bids 10 locking 15, bob 7 locking 20 and carol 3 locking 4. Before reveal the whole lockup
// is locked; after reveal only the bid value stays locked. Carol's unrevealed 4 is forfeited at
// close.
TEST(DevnodeAuction, RevealRedeemRegisterAndBalances) {
  Funded f;
  f.call("sendopen", {"quill"}, "alice");
  f.mine(3, f.burn);  // into BIDDING
  f.call("sendbid", {"quill", 10, 15}, "alice");
  f.call("sendbid", {"quill", 7, 20}, "bob");
  f.call("sendbid", {"quill", 3, 4}, "carol");
  f.mine(1, f.burn);
  EXPECT_EQ(f.balance("alice")["locked"], 15 * QLN);
  EXPECT_EQ(f.balance("bob")["locked"], 20 * QLN);
  // During bidding there is nothing to reveal, so sendmany parses no operation and is refused.
  EXPECT_EQ(f.fails("sendmany", {"reveal"}, "alice"), "no valid operations parsed");
  f.mine(2, f.burn);  // into REVEAL
  EXPECT_EQ(f.call("getwalletactions", json::array(), "alice")["reveal"][0]["name"], "quill");
  f.call("sendmany", {"reveal"}, "alice");
  f.call("sendreveal", {"quill"}, "bob");  // carol never reveals
  f.mine(1, f.burn);
  EXPECT_EQ(f.balance("alice")["locked"], 10 * QLN);
  EXPECT_EQ(f.balance("bob")["locked"], 7 * QLN);
  f.mine(2, f.burn);  // CLOSED
  auto info = f.call("getnameinfo", {"quill"}, "alice");
  EXPECT_EQ(info["state"], "CLOSED");
  // highest is the top revealed bid, alice's 10 QLN in base units.
  EXPECT_EQ(info["highest"], 10 * QLN);
  EXPECT_EQ(info["canRegister"], true);
  // canRegister depends on the asking wallet: only the highest bidder gets true.
  EXPECT_EQ(f.call("getnameinfo", {"quill"}, "bob")["canRegister"], false);
  EXPECT_EQ(f.balance("carol")["forfeited"], 4 * QLN);
  EXPECT_EQ(f.balance("carol")["locked"], 0);
  auto actions = f.call("getwalletactions", json::array(), "bob");
  EXPECT_EQ(actions["redeem"][0]["name"], "quill");
  EXPECT_TRUE(actions["register"].empty());
  // The winner has no losing bid to redeem; only bob, who revealed and lost, lists redeem.
  EXPECT_EQ(f.fails("sendredeem", {"quill"}, "alice"), "Invalid covenant: no bids to redeem (state: CLOSED)");
  EXPECT_EQ(f.fails("sendregister", {"quill"}, "bob"),
            "Invalid covenant: name is not registrable by this wallet (state: CLOSED)");

  std::int64_t bob_before = f.balance("bob")["spendable"];
  f.call("sendredeem", {"quill"}, "bob");
  f.call("sendmany", {"register"}, "alice");
  f.mine(1, f.burn);
  EXPECT_EQ(f.balance("bob")["locked"], 0);
  // Redeem frees bob's 7 QLN; the 10,000 base-unit margin leaves room for the fee.
  EXPECT_GT(f.balance("bob")["spendable"].get<std::int64_t>(), bob_before + 7 * QLN - 10'000);
  info = f.call("getnameinfo", {"quill"}, "alice");
  EXPECT_EQ(info["registered"], true);
  EXPECT_EQ(info["owner"]["address"], f.alice);
  // Second-price auction: the winner keeps the price locked, the rest comes back.
  EXPECT_EQ(f.balance("alice")["locked"], 7 * QLN);
  EXPECT_EQ(f.call("resolveaddress", {"quill"}), f.alice);
  auto names = f.call("getnames", json::array(), "alice");
  ASSERT_EQ(names.size(), 1u);
  // getnames reports the name by its latest covenant, REGISTER, with the name state still CLOSED.
  EXPECT_EQ(names[0]["covenantType"], "REGISTER");
  EXPECT_EQ(names[0]["name"]["state"], "CLOSED");

  // Transfer, finalize after the lock-up, then the new owner revokes.
  f.call("sendtransfer", {"quill", f.bob}, "alice");
  f.mine(1, f.burn);
  EXPECT_EQ(f.state("quill"), "TRANSFER");
  // Finalize is refused one block after the transfer. Two more blocks make it ready and list it
  // under finalize.
  EXPECT_EQ(f.fails("sendfinalize", {"quill"}, "alice"),
            "Invalid covenant: no transfer ready to finalize (state: TRANSFER)");
  f.mine(2, f.burn);
  EXPECT_EQ(f.call("getwalletactions", json::array(), "alice")["finalize"][0]["name"], "quill");
  f.call("sendfinalize", {"quill"}, "alice");
  f.mine(1, f.burn);
  EXPECT_EQ(f.call("resolveaddress", {"quill"}), f.bob);
  EXPECT_EQ(f.fails("sendrevoke", {"quill"}, "alice"),
            "Invalid covenant: name is not owned by this wallet (state: CLOSED)");
  // After finalize bob is the owner, so only his revoke succeeds; a revoked name can then be
  // opened by anyone.
  f.call("sendrevoke", {"quill"}, "bob");
  f.mine(1, f.burn);
  EXPECT_EQ(f.state("quill"), "REVOKED");
  EXPECT_NO_THROW(f.call("sendopen", {"quill"}, "carol"));
}

// A single-bid auction registers quill, with expiry 40 blocks after the registration height. renew
// is listed once 30 blocks have passed, and renewing sets expiry 40 past the block that confirms
// it.
TEST(DevnodeAuction, RenewalAndExpiry) {
  Funded f;
  f.call("sendopen", {"quill"}, "alice");
  f.mine(3, f.burn);
  f.call("sendbid", {"quill", 1, 1}, "alice");
  f.mine(3, f.burn);
  f.call("sendreveal", {"quill"}, "alice");
  f.mine(3, f.burn);
  f.call("sendregister", {"quill"}, "alice");
  f.mine(1, f.burn);
  // registered_at is the height of the block holding the register.
  int registered_at = f.call("getnameinfo", {"quill"})["height"];
  EXPECT_EQ(f.call("getnameinfo", {"quill"})["expirationHeight"], registered_at + 40);
  EXPECT_TRUE(f.call("getwalletactions", json::array(), "alice")["renew"].empty());
  while (f.height() < registered_at + 30) f.mine(1, f.burn);
  EXPECT_EQ(f.call("getwalletactions", json::array(), "alice")["renew"][0]["name"], "quill");
  f.call("sendmany", {"renew"}, "alice");
  f.mine(1, f.burn);
  EXPECT_EQ(f.call("getnameinfo", {"quill"})["expirationHeight"], f.height() + 40);
  while (f.height() < registered_at + 31 + 40) f.mine(1, f.burn);
  // The renewal confirmed at registered_at + 31, so the name expires at registered_at + 71 and no
  // longer resolves.
  EXPECT_EQ(f.state("quill"), "EXPIRED");
  EXPECT_EQ(f.fails("resolveaddress", {"quill"}), "the name \"quill\" is not registered");
}

// Each signer builds the same 2-of-3 wallet from its own key plus the other two xpubs, with or
// without a space after the comma. ms-a and ms-b therefore share one address. Each signtx adds one
// signature, and broadcast waits until combinetx merges two distinct ones.
TEST(DevnodeWallet, MultisigCountsSignatures) {
  Funded f;
  std::string alice_x = f.call("getwalletinfo", json::array(), "alice")["xpub"];
  std::string bob_x = f.call("getwalletinfo", json::array(), "bob")["xpub"];
  std::string carol_x = f.call("getwalletinfo", json::array(), "carol")["xpub"];
  auto a = f.call("createmultisigwallet", {"ms-a", 2, bob_x + ", " + carol_x}, "alice");
  auto b = f.call("createmultisigwallet", {"ms-b", 2, alice_x + "," + carol_x}, "bob");
  // The multisig creation reports the caller's own xpub.
  EXPECT_EQ(a["xpub"], alice_x);
  auto info = f.call("getwalletinfo", json::array(), "ms-a");
  EXPECT_EQ(info["type"], "multisig");
  EXPECT_EQ(info["m"], 2);
  EXPECT_EQ(info["n"], 3);
  ASSERT_EQ(info["address"], f.call("getwalletinfo", json::array(), "ms-b")["address"]);
  // Three blocks pay the shared address; two more let those rewards mature before spending.
  f.mine(3, info["address"]);
  f.mine(2, f.burn);
  std::string pstx = f.call("createtx", {"none", f.carol, 5}, "ms-a")["pstx"];
  auto signed_a = f.call("signtx", {pstx}, "ms-a");
  EXPECT_EQ(signed_a["signatures"], 1);
  auto decoded = f.call("decoderawtransaction", {signed_a["pstx"]});
  EXPECT_EQ(decoded["inputs"][0]["signatures"], "1/2");
  EXPECT_EQ(decoded["inputs"][0]["multisig"], "2-of-3");
  EXPECT_EQ(f.fails("broadcasttx", {signed_a["pstx"]}), "transaction is not fully signed (1/2 signatures)");
  auto signed_b = f.call("signtx", {pstx}, "ms-b");
  auto combined = f.call("combinetx", json::array({json::array({signed_a["pstx"], signed_b["pstx"]})}));
  EXPECT_EQ(combined["signatures"], 2);
  EXPECT_EQ(f.call("decoderawtransaction", {combined["pstx"]})["inputs"][0]["signatures"], "2/2");
  EXPECT_NO_THROW(f.call("broadcasttx", {combined["pstx"]}));
  // Signing twice with the same key does not count twice.
  auto twice = f.call(
      "combinetx", json::array({json::array({signed_a["pstx"], f.call("signtx", {pstx}, "ms-a")["pstx"]})}));
  // Two copies signed by the same key merge to one signature, not two.
  EXPECT_EQ(twice["signatures"], 1);
  // One xpub plus the caller's own key makes 2 signers, so requiring 3 is refused.
  EXPECT_EQ(f.fails("createmultisigwallet", {"ms-c", 3, bob_x}, "alice"),
            "required signatures (3) cannot exceed total signers (2)");
  EXPECT_EQ(f.fails("createmultisigwallet", {"ms-c", 1, "xpubnope"}), "invalid xpub: xpubnope");
}

TEST(DevnodeWallet, LockedWalletRefusesSecretsAndSignatures) {
  Funded f;
  // The pstx is built before encryption so that signing it can be tried while the wallet is
  // locked.
  std::string pstx = f.call("createtx", {"none", f.bob, 1}, "alice")["pstx"];
  f.call("encryptwallet", {"correct horse"}, "alice");
  auto info = f.call("getwalletinfo", json::array(), "alice");
  EXPECT_EQ(info["encrypted"], true);
  EXPECT_EQ(info["unlocked"], false);
  struct Row {
    const char* method;
    json params;
  };
  // Every listed method needs the wallet's keys and must fail with the same message while locked,
  // including sendopen and deletewallet.
  const Row rows[] = {
      {"signtx", {pstx}},
      {"getwalletsecret", json::array()},
      {"signmessage", {f.alice, "hello"}},
      {"sendopen", {"quill"}},
      {"deletewallet", json::array()},
      {"createmultisigwallet", {"ms", 1, f.call("getwalletinfo", json::array(), "bob")["xpub"]}},
  };
  for (const Row& r : rows) EXPECT_EQ(f.fails(r.method, r.params, "alice"), "wallet is locked") << r.method;
  EXPECT_EQ(f.fails("walletpassphrase", {"wrong", 60}, "alice"),
            "the wallet passphrase entered was incorrect");
  f.call("walletpassphrase", {"correct horse", 0}, "alice");  // a zero timeout relocks at once
  EXPECT_EQ(f.fails("getwalletsecret", json::array(), "alice"), "wallet is locked");
  f.call("walletpassphrase", {"correct horse", 300}, "alice");
  EXPECT_EQ(f.call("getwalletinfo", json::array(), "alice")["unlocked"], true);
  EXPECT_EQ(f.call("signtx", {pstx}, "alice")["signatures"], 1);
  std::string sig = f.call("signmessage", {f.alice, "hello"}, "alice");
  EXPECT_EQ(f.call("verifymessage", {f.alice, sig, "hello"}), true);
  EXPECT_EQ(f.call("verifymessage", {f.alice, sig, "hellO"}), false);
  f.call("walletlock", json::array(), "alice");
  EXPECT_EQ(f.fails("getwalletsecret", json::array(), "alice"), "wallet is locked");
  // encryptwallet refuses an already encrypted wallet, and walletlock refuses an unencrypted one.
  EXPECT_EQ(f.fails("encryptwallet", {"again"}, "alice"), "wallet is already encrypted");
  EXPECT_EQ(f.fails("walletlock", json::array(), "bob"), "wallet is not encrypted");
  // Public data stays available while locked.
  EXPECT_NO_THROW(f.call("getbalance", json::array(), "alice"));
  EXPECT_NO_THROW(f.call("getnewaddress", json::array(), "alice"));
}

// Deleting alice and recreating her from the mnemonic restores her first address and the same
// balance, coins on the second derived address included. The recovered bid is flagged needsRepair
// with its 30 QLN lockup. repairbid refuses a wrong value and, given none, restores 12.
TEST(DevnodeWallet, ImportRecoversCoinsAndRepairsBids) {
  Funded f;
  std::string words = f.call("getwalletsecret", json::array(), "alice")["mnemonic"];
  std::string second = f.call("getnewaddress", json::array(), "alice");
  f.mine(3, second);
  f.call("sendopen", {"quill"}, "alice");
  f.mine(3, f.burn);
  f.call("sendbid", {"quill", 12, 30}, "alice");
  f.mine(1, f.burn);
  json before = f.balance("alice");
  f.call("deletewallet", json::array(), "alice");
  EXPECT_EQ(f.fails("getbalance", json::array(), "alice"), "wallet \"alice\" not found");

  // Spaces around the phrase are trimmed, since the reported mnemonic equals the original.
  auto created = f.call("createwallet", {"again", "  " + words + " "});
  EXPECT_EQ(created["mnemonic"], words);
  EXPECT_EQ(f.call("getwalletinfo", json::array(), "again")["address"], f.alice);
  EXPECT_EQ(f.balance("again"), before);
  auto bids = f.call("getbids", {"quill"}, "again");
  ASSERT_EQ(bids.size(), 1u);
  EXPECT_EQ(bids[0]["needsRepair"], true);
  auto repair = f.call("getwalletactions", json::array(), "again")["repair"];
  ASSERT_EQ(repair.size(), 1u);
  EXPECT_EQ(repair[0]["lockup"], 30 * QLN);
  EXPECT_EQ(f.fails("repairbid", {"quill", 11}, "again"), "bid value does not match the blind bid");
  EXPECT_EQ(f.call("repairbid", {"quill"}, "again")["value"], 12 * QLN);
  EXPECT_EQ(f.call("getbids", {"quill"}, "again")[0]["value"], 12 * QLN);

  struct Row {
    std::string phrase;
    const char* error;
  };
  // A fixed phrase with one word changed, so the checksum test never passes by chance.
  std::string fixed = phrase_from_entropy(Bytes(32, 0));
  // Replaces the first word with word_list()[1], or with [2] when it already is [1], so the result
  // differs from a valid phrase in exactly one known word.
  std::string changed =
      (fixed.substr(0, fixed.find(' ')) == word_list()[1] ? word_list()[2] : word_list()[1]) +
      fixed.substr(fixed.find(' '));
  // The second row replaces only the last word, so the error names word 24.
  const Row rows[] = {
      {"abc", "invalid mnemonic: expected 24 words, got 1"},
      {words.substr(0, words.rfind(' ')) + " qqqq", "invalid mnemonic: unknown word 24"},
      {changed, "invalid mnemonic: checksum mismatch"},
  };
  for (const Row& r : rows) EXPECT_EQ(f.fails("createwallet", {"bad", r.phrase}), r.error);
  // A name with a path separator is refused, and so is an existing wallet name.
  EXPECT_EQ(f.fails("createwallet", {"../escape"}),
            "invalid wallet name: use up to 64 letters, digits, '-', '_' or '.'");
  EXPECT_EQ(f.fails("createwallet", {"bob"}), "wallet \"bob\" already exists");
}

TEST(DevnodeWallet, SendsAndHistory) {
  Funded f;
  EXPECT_EQ(f.fails("createtx", {"none", f.alice, 1}, "miner2"), "wallet \"miner2\" not found");
  std::string empty = f.wallet("empty");
  EXPECT_EQ(f.fails("createtx", {"none", f.alice, 1}, "empty"), "insufficient funds");
  EXPECT_EQ(f.fails("createtx", {"none", "zb1qnotanaddress", 1}, "alice"),
            "invalid address zb1qnotanaddress");
  json before = f.balance("bob");
  auto tx = f.call("createtx", {"none", empty, "1.5", true}, "bob");
  auto decoded = f.call("decoderawtransaction", {tx["pstx"]});
  std::int64_t fee = decoded["fee"];
  EXPECT_EQ(decoded["outputs"][0]["value"], 1'500'000 - fee);
  f.call("broadcasttx", {f.call("signtx", {tx["pstx"]}, "bob")["pstx"]});
  EXPECT_EQ(f.balance("empty")["pending"], 1'500'000 - fee);
  // Before mining, pending shows the unconfirmed change: positive for the receiver, negative for
  // the sender.
  EXPECT_EQ(f.balance("bob")["pending"].get<std::int64_t>() < 0, true);
  f.mine(1, f.burn);
  EXPECT_EQ(f.balance("empty")["spendable"], 1'500'000 - fee);
  EXPECT_EQ(f.balance("bob")["spendable"], before["spendable"].get<std::int64_t>() - 1'500'000);
  auto history = f.call("listtransactions", {10}, "bob");
  EXPECT_EQ(history[0]["type"], "send");
  EXPECT_EQ(history[0]["net"], -1'500'000);
  EXPECT_EQ(f.call("listtransactions", {10}, "empty")[0]["type"], "receive");
  // listtransactions takes a count, then an offset; {1, 1} returns one entry.
  EXPECT_EQ(f.call("listtransactions", {1, 1}, "bob").size(), 1u);
  EXPECT_EQ(f.call("gettransaction", {history[0]["txid"]})["confirmations"], 1);
  auto v = f.call("validateaddress", {f.bob}, "bob");
  EXPECT_EQ(v["isvalid"], true);
  EXPECT_EQ(v["ismine"], true);
  EXPECT_EQ(f.call("validateaddress", {f.bob}, "alice")["ismine"], false);
  // Replacing the first four characters of a valid address makes it invalid.
  EXPECT_EQ(f.call("validateaddress", {"zt1q" + f.bob.substr(4)})["isvalid"], false);
  // Coinbase maturity.
  std::string fresh = f.wallet("fresh");
  f.mine(1, fresh);
  // A block reward of 2000 QLN is immature in its own block and spendable once one more block is
  // mined.
  EXPECT_EQ(f.balance("fresh")["immature"], 2000 * QLN);
  EXPECT_EQ(f.balance("fresh")["spendable"], 0);
  f.mine(1, f.burn);
  EXPECT_EQ(f.balance("fresh")["spendable"], 2000 * QLN);
}

TEST(DevnodeWallet, SwapsFundClaimAndRefund) {
  Funded f;
  auto alice_swap = f.call("getswappubkey", json::array(), "alice");
  auto bob_swap = f.call("getswappubkey", json::array(), "bob");
  Bytes preimage = to_bytes("the secret");
  // The HTLC is locked to the hash of the preimage and takes bob's swap key, then alice's, and a
  // locktime five blocks ahead. Bob can claim with the preimage and alice can refund after the
  // locktime.
  Htlc h{sha256(preimage), *unhex(bob_swap["pubkey"].get<std::string>()),
         *unhex(alice_swap["pubkey"].get<std::string>()), static_cast<std::uint32_t>(f.height() + 5)};
  std::string script = hex(make_htlc(h));
  auto parsed = f.call("parsehtlcscript", {script});
  EXPECT_EQ(parsed["hashlock"], hex(h.hashlock));
  EXPECT_EQ(parsed["locktime"], h.locktime);
  EXPECT_EQ(f.fails("parsehtlcscript", {"00ff"}), "invalid HTLC script");
  // Alice funds the script with 3 QLN; the spends below take output 0 of that transaction.
  std::string fund = f.call("createhtlcfund", {script, 3}, "alice")["pstx"];
  std::string txid = f.call("broadcasttx", {f.call("signtx", {fund}, "alice")["pstx"]})["txid"];
  f.mine(1, f.burn);
  // Spend arguments as passed: funding txid, output index, amount, script, branch and destination,
  // then 1. Claims add the preimage in hex.
  json args = {txid, 0, 3 * QLN, script, "refund", f.alice, 1};
  auto refund = f.call("signhtlcspend", args, "alice");
  // The refund signs but is refused at broadcast before the locktime height.
  EXPECT_EQ(f.fails("sendrawtransaction", {refund["tx_hex"]}),
            "refund locktime not reached (block " + std::to_string(h.locktime) + ")");
  EXPECT_EQ(f.fails("signhtlcspend", {txid, 0, 3 * QLN, script, "claim", f.bob, 1, hex(preimage)}, "alice"),
            "this wallet does not hold the swap key for the claim branch");
  auto bad =
      f.call("signhtlcspend", {txid, 0, 3 * QLN, script, "claim", f.bob, 1, hex(to_bytes("wrong"))}, "bob");
  // A claim with the wrong preimage signs but is refused at broadcast.
  EXPECT_EQ(f.fails("sendrawtransaction", {bad["tx_hex"]}), "preimage does not match the hashlock");
  auto claim = f.call("signhtlcspend", {txid, 0, 3 * QLN, script, "claim", f.bob, 1, hex(preimage)}, "bob");
  // sendrawtransaction returns the same txid that signhtlcspend reported.
  EXPECT_EQ(f.call("sendrawtransaction", {claim["tx_hex"]}), claim["txid"]);
}

TEST(DevnodeRpc, EnvelopeErrors) {
  InProcessNode f;
  struct Row {
    std::string body;
    int code;
  };
  // Every bad request gets an error with a code and a string message, and no result. The codes are
  // -32700 for unparsable text, -32600 for a non-object or params nested 100,000 deep, -32601 for
  // an unknown method, and -32602 for a params or wallet field of the wrong shape or type. -18
  // comes back for calls naming wallet "x", which was never created, and -22 for an undecodable
  // transaction.
  const Row rows[] = {
      {"{nope", -32700},
      {"[1,2]", -32600},
      {R"({"id":1,"method":"frobnicate","params":[]})", -32601},
      {R"({"id":1,"method":"getblockchaininfo","params":{}})", -32602},
      {R"({"id":1,"method":"createwallet","params":[5]})", -32602},
      {R"({"id":1,"method":"listtransactions","params":["ten"],"wallet":"x"})", -18},
      {R"({"id":1,"method":"getbalance","params":[],"wallet":7})", -32602},
      {R"({"id":1,"method":"getblockchaininfo","params":[)" + std::string(100000, '[') +
           std::string(100000, ']') + "]}",
       -32600},
      {R"({"id":1,"method":"decoderawtransaction","params":["zz"]})", -22},
      {R"({"id":1,"method":"sendbid","params":["quill", -1, 1],"wallet":"x"})", -18},
  };
  for (const Row& r : rows) {
    json reply = json::parse(handle_rpc_body(*f.node, r.body));
    EXPECT_EQ(reply["error"]["code"], r.code) << r.body;
    EXPECT_TRUE(reply["error"]["message"].is_string());
    EXPECT_FALSE(reply.contains("result"));
  }
  json ok = json::parse(handle_rpc_body(*f.node, R"({"id":1,"method":"getblockchaininfo","params":[]})"));
  EXPECT_EQ(ok["result"]["blocks"], 0);
  EXPECT_FALSE(ok.contains("error"));
  // A request without params still reaches method lookup and gets the plain "Method not found"
  // text.
  EXPECT_EQ(json::parse(handle_rpc_body(*f.node, R"({"id":1,"method":"frobnicate"})"))["error"]["message"],
            "Method not found");
}

TEST(DevnodeRpc, ASlowedMethodWaitsWithoutHoldingUpTheRest) {
  InProcessNode f;
  std::string a = f.wallet("alice");
  // setrpcdelay checks the method name, the delay's sign and its presence before applying
  // anything.
  EXPECT_EQ(f.fails("setrpcdelay", {"frobnicate", 10}), "Method not found: frobnicate");
  EXPECT_EQ(f.fails("setrpcdelay", {"getblockcount", -1}), "delay in milliseconds out of range");
  EXPECT_EQ(f.fails("setrpcdelay", {"getblockcount"}), "missing parameter: delay in milliseconds");

  constexpr int kDelayMs = 3000;
  // Each getblockcount call now waits 3 s; a second thread makes that call while this thread mines
  // and queries.
  f.call("setrpcdelay", {"getblockcount", kDelayMs});
  std::atomic<bool> answered{false};
  auto started = std::chrono::steady_clock::now();
  std::thread slow([&] {
    f.call("getblockcount");
    answered = true;
  });
  // While the slowed call waits, the node mines and answers other methods.
  f.call("generatetoaddress", {1, a});
  EXPECT_EQ(f.call("getblockchaininfo")["blocks"], 1);
  // Assumes the mine and query finish within the 3 s; answered is atomic because the other thread
  // writes it.
  EXPECT_FALSE(answered.load());
  slow.join();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kDelayMs));

  // A zero delay removes the wait, so the next call returns well under 3 s.
  f.call("setrpcdelay", {"getblockcount", 0});
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(f.call("getblockcount"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kDelayMs));
}

// Saves under node->mu, then builds a new Node from the same options and opens it. Chain tip,
// balance, the unconfirmed open, the wallet list and encryption must all come back.
TEST(DevnodeRpc, StateSurvivesReopening) {
  InProcessNode f;
  std::string a = f.wallet("alice"), b = f.wallet("bob");
  f.mine(3, a);
  std::string pending = f.call("sendopen", {"quill"}, "alice")["txid"];
  f.call("encryptwallet", {"pw"}, "alice");
  json balance = f.balance("alice");
  std::string tip = f.call("getblockchaininfo")["bestblockhash"];
  {
    // save_all is called with mu held.
    std::lock_guard lk(f.node->mu);
    f.node->save_all();
  }
  // The new Node is constructed from the old one's options before the assignment destroys the old
  // Node.
  f.node = std::make_unique<Node>(f.node->opts);
  ASSERT_TRUE(f.node->open());
  EXPECT_EQ(f.call("getblockchaininfo")["bestblockhash"], tip);
  EXPECT_EQ(f.balance("alice"), balance);
  // The unconfirmed open comes back with zero confirmations, so the mempool is saved as well.
  EXPECT_EQ(f.call("gettransaction", {pending})["confirmations"], 0);
  EXPECT_EQ(f.call("getnameinfo", {"quill"})["state"], "PENDING");
  EXPECT_EQ(f.call("listwallets"), json({"alice", "bob"}));
  EXPECT_EQ(f.fails("getwalletsecret", json::array(), "alice"), "wallet is locked");
  f.call("walletpassphrase", {"pw", 10}, "alice");
  EXPECT_EQ(f.call("getwalletsecret", json::array(), "alice")["mnemonic"].get<std::string>().size() > 0,
            true);
}

// A corrupt chain.json and a wallet file holding an array still let open succeed, with an empty
// chain. The chain file is set aside as chain.json.bad and the unreadable wallet is not listed.
TEST(DevnodeRpc, UnreadableStateIsSetAsideNotFatal) {
  InProcessNode f;
  f.mine(2, f.wallet("alice"));
  {
    std::lock_guard lk(f.node->mu);
    f.node->save_all();
  }
  quorlane::testing::write_text(f.dir.path() / "qnd-data" / "chain.json", "{\"version\": 1, \"blocks\": [}");
  quorlane::testing::write_text(f.dir.path() / "qnd-data" / "wallets" / "alice" / "wallet.json", "[]");
  f.node = std::make_unique<Node>(f.node->opts);
  ASSERT_TRUE(f.node->open());
  EXPECT_EQ(f.height(), 0);
  EXPECT_TRUE(std::filesystem::exists(f.dir.path() / "qnd-data" / "chain.json.bad"));
  EXPECT_EQ(f.call("listwallets"), json::array());
}

}  // namespace
}  // namespace qnd::testing
