/*
 * Turns the command line into Options, converts QLN amounts to quorls, writes files, and
 * implements Node's loading, saving, balance, mining and rescan methods. main passes the parsed
 * Options to Node's constructor, which hands params to the chain; open() has to run before
 * anything reads the wallets or the chain file. mine_blocks takes mu itself, while the other
 * helpers expect their caller to hold it, as node.h says. Events go out through hub, and mining's
 * log lines are written only after mu is released.
 */
#include "node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "address.h"
#include "util/files.h"
#include "util/json_read.h"
#include "util/node_places.h"

namespace qnd {

namespace fs = std::filesystem;

std::string usage() {
  return "usage: qnd [--log-level debug|info|warning|error] [--network main|testnet|regtest|simnet]\n"
         "           [--datadir DIR] [--agent TEXT] [--miner-address ADDR] [--miner-threads N]\n"
         "           [--rpc-port N] [--dns-port N] [--block-interval-ms N] [--peers N]\n"
         "           [--auction-open-blocks N] [--auction-bidding-blocks N] [--auction-reveal-blocks N]\n"
         "           [--coinbase-maturity N] [--renewal-window N] [--transfer-lockup-blocks N]\n";
}

ParsedOptions parse_options(const std::vector<std::string>& args) {
  ParsedOptions p;
  Options& o = p.options;
  // strtol in base 10 must consume the whole text, set no errno and land in [lo, hi]. For example,
  // "12x" stops at 'x' and fails, and an overflow sets ERANGE and fails. On failure p.error is set
  // and the caller returns p at once.
  auto number = [&](const std::string& flag, const std::string& v, long lo, long hi, long& out) {
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end || errno || n < lo || n > hi) {
      p.error = "qnd: " + flag + " needs a whole number from " + std::to_string(lo) + " to " +
                std::to_string(hi) + ", got \"" + v + "\"";
      return false;
    }
    out = n;
    return true;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i], value;
    bool inline_value = false;
    // Only a "--flag=value" argument is split, at its first '=', so "--datadir=/a=b" gives "/a=b".
    // "--agent=" gives an empty value.
    if (auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      inline_value = true;
    }
    // Help ends parsing at once and ignores later arguments, but an error in an earlier argument
    // has already returned.
    if (flag == "--help" || flag == "-h") {
      p.help = true;
      return p;
    }
    static const std::set<std::string> known = {"--log-level",
                                                "--network",
                                                "--datadir",
                                                "--agent",
                                                "--miner-address",
                                                "--miner-threads",
                                                "--rpc-port",
                                                "--dns-port",
                                                "--block-interval-ms",
                                                "--peers",
                                                "--auction-open-blocks",
                                                "--auction-bidding-blocks",
                                                "--auction-reveal-blocks",
                                                "--coinbase-maturity",
                                                "--renewal-window",
                                                "--transfer-lockup-blocks"};
    if (!known.count(flag)) {
      p.error = "qnd: unknown option \"" + flag + "\"";
      return p;
    }
    // The next argument is taken as the value even when it starts with "--", so "--agent --peers"
    // sets the agent to "--peers".
    if (!inline_value) {
      if (i + 1 >= args.size()) {
        p.error = "qnd: " + flag + " needs a value";
        return p;
      }
      value = args[++i];
    }
    long n = 0;
    if (flag == "--log-level") {
      // "warn" is accepted alongside "warning". main maps every value other than debug, error and
      // info to the warning level.
      static const std::set<std::string> levels = {"debug", "info", "warning", "warn", "error"};
      if (!levels.count(value)) {
        p.error = "qnd: --log-level must be debug, info, warning or error";
        return p;
      }
      o.log_level = value;
    } else if (flag == "--network") {
      if (value != "main" && value != "testnet" && value != "regtest" && value != "simnet") {
        p.error = "qnd: unknown network \"" + value + "\" (main, testnet, regtest, simnet)";
        return p;
      }
      o.network = value;
    } else if (flag == "--datadir") {
      if (value.empty()) {
        p.error = "qnd: --datadir needs a directory";
        return p;
      }
      o.datadir = value;
    } else if (flag == "--agent") {
      o.agent = value;
    } else if (flag == "--miner-address") {
      o.miner_address = value;
    } else if (flag == "--miner-threads") {
      if (!number(flag, value, 0, 1024, n)) return p;
      o.miner_threads = static_cast<int>(n);
    } else if (flag == "--rpc-port" || flag == "--dns-port") {
      // Both ports share this range, and the conditional picks which optional member receives the
      // value.
      if (!number(flag, value, 1, 65535, n)) return p;
      (flag == "--rpc-port" ? o.rpc_port : o.dns_port) = static_cast<std::uint16_t>(n);
    } else if (flag == "--block-interval-ms") {
      if (!number(flag, value, 10, 86'400'000, n)) return p;
      o.block_interval_ms = static_cast<int>(n);
    } else if (flag == "--peers") {
      if (!number(flag, value, 0, 1000, n)) return p;
      o.peers = static_cast<int>(n);
    } else {
      // Only the six protocol flags reach this branch; each gets the same range, and exactly one
      // of the comparisons below matches.
      if (!number(flag, value, 1, 10'000'000, n)) return p;
      int v = static_cast<int>(n);
      if (flag == "--auction-open-blocks") o.params.open_blocks = v;
      if (flag == "--auction-bidding-blocks") o.params.bidding_blocks = v;
      if (flag == "--auction-reveal-blocks") o.params.reveal_blocks = v;
      if (flag == "--coinbase-maturity") o.params.coinbase_maturity = v;
      if (flag == "--renewal-window") o.params.renewal_window = v;
      if (flag == "--transfer-lockup-blocks") o.params.transfer_lockup = v;
    }
  }
  // This is set after the loop so that it follows the last --network given, wherever it appears.
  o.params.network = o.network;
  if (o.datadir.empty()) o.datadir = quorlane::settings_base_dir() / "qnd-data";
  // The address is checked after the loop because its prefix depends on the network, which may
  // come later on the command line than --miner-address.
  if (!o.miner_address.empty() && !decode_address(address_prefix(o.network), o.miner_address)) {
    p.error = "qnd: --miner-address \"" + o.miner_address + "\" is not a " + o.network + " address";
    return p;
  }
  return p;
}

json Balance::to_json() const {
  return {{"spendable", spendable}, {"confirmed", confirmed}, {"pending", pending},
          {"locked", locked},       {"immature", immature},   {"forfeited", forfeited}};
}

// Numbers are taken as whole QLN and multiplied by 1,000,000. Text is parsed digit by digit, so no
// floating-point rounding touches it.
std::optional<std::int64_t> parse_qln(const json& v) {
  std::string text;
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // The bound is applied before multiplying, so the result is at most 21,000,000,000 × 1,000,000
    // and fits in int64.
    if (n < 0 || n > 21'000'000'000LL) return std::nullopt;
    return n * 1'000'000;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d < 0 || d > 21e9) return std::nullopt;
    // Floats are rounded rather than rejected: 0.1234567 becomes 123456.7 and then 123457 quorls,
    // whereas text with a seventh nonzero decimal fails.
    return static_cast<std::int64_t>(std::llround(d * 1e6));
  }
  if (!v.is_string()) return std::nullopt;
  text = v.get<std::string>();
  auto dot = text.find('.');
  // The text is split at the first dot; a second dot lands in frac and fails the digit check
  // below.
  std::string whole = text.substr(0, dot), frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  // "" and "." are rejected, while ".5" and "5." are accepted. At most 11 whole digits keeps stoll
  // within range.
  if ((whole.empty() && frac.empty()) || whole.size() > 11) return std::nullopt;
  for (char c : whole + frac)
    if (c < '0' || c > '9') return std::nullopt;
  while (frac.size() > 6 && frac.back() == '0') frac.pop_back();
  if (frac.size() > 6) return std::nullopt;
  // Padding gives "1.5" the fraction "500000", so the result is 1,500,000. An absent fraction
  // becomes "000000", which adds 0.
  frac.resize(6, '0');
  return (whole.empty() ? 0 : std::stoll(whole)) * 1'000'000 + std::stoll(frac);
}

Status write_file_atomic(const fs::path& path, const std::string& data, bool private_file) {
  if (auto st = quorlane::write_file_atomically(path, data, private_file ? 0600 : 0644); !st)
    return err("cannot write " + path.string() + ": " + st.error());
  return {};
}

void remove_cookie_if_ours(const fs::path& path, const std::string& key) {
  // Only the first line is compared; main writes key plus "\n", and getline drops the newline. A
  // missing file leaves text empty, which never equals main's hex key, so nothing is removed.
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  if (in.bad() || text != key) return;
  ::unlink(path.c_str());
}

Node::Node(Options o) : opts(std::move(o)), chain(opts.params) { log.set_hub(&hub); }

fs::path Node::network_dir() const {
  // The cookie sits where cookie_path_for puts it relative to the data directory.
  fs::path rel = quorlane::cookie_path_for("", opts.network).lexically_relative("qnd-data").parent_path();
  return rel.empty() || rel == "." ? opts.datadir : opts.datadir / rel;
}

fs::path Node::cookie_path() const { return network_dir() / ".cookie"; }

std::int64_t Node::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Status Node::open() {
  std::error_code ec;
  // Creating the wallets directory also creates network_dir, so the chmod that follows finds it.
  // The chmod result is not checked.
  fs::create_directories(wallets_dir(), ec);
  if (ec) return err("cannot create " + wallets_dir().string() + ": " + ec.message());
  ::chmod(network_dir().c_str(), 0700);
  // Without a state file the chain keeps the empty state the constructor built from params.
  if (fs::exists(state_file())) {
    std::ifstream in(state_file());
    std::stringstream ss;
    ss << in.rdbuf();
    try {
      auto parsed = quorlane::parse_json_bounded(ss.str());
      if (!parsed) throw std::runtime_error(parsed.error());
      chain = Chain::from_json(*parsed, opts.params);
      log.i("loaded chain at height " + std::to_string(chain.height()));
    } catch (const std::exception& e) {
      fs::path bad = state_file();
      bad += ".bad";
      fs::rename(state_file(), bad, ec);
      log.e("chain state unreadable (" + std::string(e.what()) + "); kept as " + bad.string() +
            ", starting afresh");
      chain = Chain(opts.params);
    }
  }
  // An unreadable wallets directory ends the loop through ec without failing. Each subdirectory
  // name becomes the wallet's key in the map, and wallets that fail to load are logged and
  // skipped.
  for (auto& entry : fs::directory_iterator(wallets_dir(), ec)) {
    if (!entry.is_directory()) continue;
    auto w = Wallet::load(entry.path() / "wallet.json", opts.network);
    if (!w) {
      log.w("skipping wallet " + entry.path().filename().string() + ": " + w.error());
      continue;
    }
    wallets.emplace(entry.path().filename().string(), std::move(*w));
  }
  log.i("loaded " + std::to_string(wallets.size()) + " wallet(s)");
  return {};
}

void Node::save_chain() {
  auto st = write_file_atomic(state_file(), chain.to_json().dump(), true);
  if (!st) log.e("saving chain: " + st.error());
}

void Node::save_wallet(const Wallet& w) {
  fs::path dir = wallets_dir() / w.name();
  std::error_code ec;
  // A directory that cannot be created shows up only through the write failure that follows, which
  // is logged rather than returned.
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  auto st = write_file_atomic(dir / "wallet.json", w.to_json().dump(1), true);
  if (!st) log.e("saving wallet " + w.name() + ": " + st.error());
}

void Node::save_all() {
  save_chain();
  for (auto& [name, w] : wallets) save_wallet(w);
}

Wallet& Node::wallet_or_throw(const std::optional<std::string>& name) {
  // A missing or empty name and an unknown name both map to code -18.
  if (!name || name->empty()) throw RpcError{-18, "wallet not initialized"};
  auto it = wallets.find(*name);
  if (it == wallets.end()) throw RpcError{-18, "wallet \"" + *name + "\" not found"};
  return it->second;
}

bool Node::bid_forfeited(const Coin& c) const {
  // Only unspent, confirmed BID coins can be forfeited.
  if (c.out.cov.type != "BID" || !c.spent_by.empty() || c.height < 0) return false;
  auto* rec = chain.name(c.out.cov.name);
  // A bid counts as forfeited when its name has no record or when it was mined before the record's
  // current open height, which makes it a bid from an earlier auction.
  if (!rec || c.height < rec->open_height) return true;
  auto v = chain.view_of(*rec, chain.height());
  // A bid still unspent once the auction has left BIDDING and REVEAL is counted as forfeited.
  return v.state != "BIDDING" && v.state != "REVEAL";
}

// The buckets overlap: confirmed is measured independently of spendable, locked and immature. For
// example, a confirmed, mature 10 QLN NONE coin spent by an unconfirmed transaction adds 10 to
// confirmed, nothing to spendable, and subtracts 10 from pending.
Balance Node::balance_of(const Wallet& w) const {
  Balance b;
  // Maturity is judged at the next height, the earliest height at which a spend could be mined.
  const int next = chain.height() + 1;
  for (auto* c : chain.coins_of(w.addresses())) {
    const std::string& t = c->out.cov.type;
    // REVOKE and OPEN outputs are left out of every bucket.
    if (t == "REVOKE" || t == "OPEN") continue;
    const bool unconfirmed = c->height < 0;
    const bool spent = !c->spent_by.empty();
    // If the spender cannot be found, the spend is treated as unconfirmed.
    const TxRecord* spender = spent ? chain.tx(c->spent_by) : nullptr;
    const bool spent_confirmed = spender && spender->height >= 0;
    if (bid_forfeited(*c)) {
      b.forfeited += c->out.value;
      continue;
    }
    // Any covenant other than NONE or REDEEM puts an unspent coin in locked; otherwise it goes to
    // spendable or immature depending on maturity.
    const bool lock_type = t != "NONE" && t != "REDEEM";
    const bool mature = chain.mature(*c, next);
    if (!unconfirmed && !spent_confirmed && mature) b.confirmed += c->out.value;
    if (!spent) {
      if (lock_type)
        b.locked += c->out.value;
      else if (mature)
        b.spendable += c->out.value;
      else
        b.immature += c->out.value;
    }
    if (unconfirmed && !spent) b.pending += c->out.value;
    // A confirmed coin spent by an unconfirmed transaction lowers pending by its value, so pending
    // can be negative.
    if (!unconfirmed && spent && !spent_confirmed) b.pending -= c->out.value;
  }
  return b;
}

void Node::notify_wallets() {
  // Each wallet's balance goes only to subscribers of that wallet name. The caller holds mu.
  for (auto& [name, w] : wallets)
    hub.publish_to_wallet(
        name, json{{"type", "wallet"}, {"wallet", name}, {"balance", balance_of(w).to_json()}}.dump());
}

std::string Node::mine_block(const std::string& address) { return mine_blocks(1, address).front(); }

// All blocks are mined under one hold of mu, and each is announced to every subscriber. The chain
// is saved and the wallets notified once at the end, and the log lines gathered meanwhile are
// written after the lock is released.
std::vector<std::string> Node::mine_blocks(int count, const std::string& address) {
  std::vector<std::string> hashes;
  std::vector<std::string> lines;
  {
    std::lock_guard lk(mu);
    for (int i = 0; i < count; ++i) {
      hashes.push_back(chain.mine(address, now()));
      // A leading "W " marks a line to be logged as a warning further down.
      for (auto& [id, why] : chain.dropped()) lines.push_back("W dropped transaction " + id + ": " + why);
      // The coinbase is the tip's first transaction, and its first output is reported as the
      // reward.
      const Tx& cb = chain.tx(chain.tip().txids.front())->tx;
      hub.publish(
          json{{"type", "block"}, {"height", chain.height()}, {"progress", 1.0}, {"peers", opts.peers}}
              .dump());
      for (auto& [name, w] : wallets)
        if (w.is_mine(address))
          hub.publish_to_wallet(name, json{{"type", "mined"}, {"reward", cb.out[0].value}}.dump());
      lines.push_back("new block " + std::to_string(chain.height()) + " " + hashes.back().substr(0, 16));
    }
    save_chain();
    notify_wallets();
  }
  for (auto& l : lines) {
    if (l.rfind("W ", 0) == 0)
      log.w(l.substr(2));
    else
      log.i(l);
  }
  return hashes;
}

// Checks every address in the pool and reveals up to the highest index that holds coins. For
// example, coins at indexes 0 and 7 lead to revealing 8 addresses; with none, 0 is passed. The
// count of addresses afterwards is returned.
int Node::rescan(Wallet& w) {
  // Addresses beyond those handed out may hold coins when the words were used elsewhere.
  int highest = -1;
  for (int i = 0; i < w.pool_size(); ++i)
    if (!chain.coins_of({w.address_at(i)}).empty()) highest = i;
  w.reveal_addresses(highest + 1);
  w.scan_height = chain.height();
  return w.address_count();
}

}  // namespace qnd
