/*
 * Keeps one passphrase per wallet, encrypted with AES-256-GCM in a file under the store directory,
 * with its key kept in the keyring, and hands it back only after a fingerprint match. save puts a
 * fresh key into the keyring and writes nonce, ciphertext and tag to the wallet's file. load
 * checks the name and the file, runs the prompt, then picks the file layout by whether the keyring
 * holds an item. The registered commands push all work onto one shared worker queue, so operations
 * run one at a time in arrival order, each with its own cancel handle.
 */
#include "core/biometric_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/application.h"
#include "core/host_hooks.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/ssl_ptr.h"
#include "util/utf8.h"

namespace quorlane::biometric {
namespace fs = std::filesystem;
using interfaces::CheckCancel;

namespace {

// A passphrase file is tiny; anything far bigger is not one of ours.
constexpr std::size_t kMaxFileSize = 1 << 20;

// Bytes that held a key or a passphrase are wiped before their memory is given back.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : b_(n) {}
  SecretBytes(const std::uint8_t* p, std::size_t n) : b_(p, p + n) {}
  SecretBytes(SecretBytes&&) = default;
  SecretBytes& operator=(SecretBytes&&) = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return b_.data(); }
  const std::uint8_t* data() const { return b_.data(); }
  std::size_t size() const { return b_.size(); }
  std::vector<std::uint8_t>& vec() { return b_; }
  // OPENSSL_cleanse is used rather than memset because a plain store to memory that is about to be
  // freed may be optimised away.
  void wipe() {
    if (!b_.empty()) OPENSSL_cleanse(b_.data(), b_.size());
  }

 private:
  std::vector<std::uint8_t> b_;
};

// OpenSSL wants a valid pointer even for zero bytes (an empty passphrase).
const std::uint8_t* nonnull(const std::uint8_t* p) {
  // Static, so the returned address stays valid after the call returns.
  static const std::uint8_t zero = 0;
  return p ? p : &zero;
}

std::optional<SecretBytes> read_store_file(const fs::path& path) {
  // O_NONBLOCK keeps open from hanging when a FIFO sits at the path. The type is then checked on
  // the opened descriptor itself, so the file that is read is the one that was checked.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The size from fstat is only a first cap. The loop below caps again because the file can grow
  // while it is being read.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) return std::nullopt;
  SecretBytes out;
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // buf may hold file bytes, so it is wiped on this exit and on the normal one.
      OPENSSL_cleanse(buf, sizeof buf);
      return std::nullopt;
    }
    if (n == 0) break;
    out.vec().insert(out.vec().end(), buf, buf + n);
    // Stops once the cap is passed, at most one 4096-byte chunk over, and the result is rejected
    // below.
    if (out.size() > kMaxFileSize) break;
  }
  OPENSSL_cleanse(buf, sizeof buf);
  if (out.size() > kMaxFileSize) return std::nullopt;
  return out;
}

std::optional<std::string> decrypt(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* ct,
                                   std::size_t ct_len, const std::uint8_t* tag) {
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  // GCM's default nonce length is 12 bytes, which equals kNonceLen, so no length is set before the
  // nonce is passed.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce) != 1) return std::nullopt;
  SecretBytes plain(ct_len);
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, nonnull(ct), static_cast<int>(ct_len)) != 1)
    return std::nullopt;
  // The tag has to be set before Final, because Final is where GCM compares it. A wrong key,
  // altered bytes or a bad tag all fail there, and the partly decrypted buffer is wiped when plain
  // is destroyed.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                          const_cast<std::uint8_t*>(tag)) != 1)
    return std::nullopt;
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) != 1) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(len + tail));
  // The plaintext is returned as a JSON string, so it must be valid UTF-8. Invalid text is wiped
  // and refused.
  if (!utf8::valid(text)) {
    OPENSSL_cleanse(text.data(), text.size());
    return std::nullopt;
  }
  return text;
}

}  // namespace

// "" would name the store directory itself, "." and ".." would name it or its parent, a '/' would
// reach outside it, and a NUL cannot appear in a path.
bool refused_name(std::string_view wallet) {
  return wallet.empty() || wallet == "." || wallet == ".." || wallet.find('/') != std::string_view::npos ||
         wallet.find('\0') != std::string_view::npos;
}

fs::path store_dir(const fs::path& base_dir) { return base_dir / "biometric"; }

fs::path bio_path(const fs::path& base_dir, std::string_view wallet) {
  return store_dir(base_dir) / fs::path(wallet);
}

bool available(BiometricPlatform& p) { return p.fingerprint->available() && p.secrets->available(); }

bool prompt_biometric(BiometricPlatform& p, Millis timeout, const std::shared_ptr<CheckCancel>& cancel) {
  // The window may report a click after the check is over; the shared handle keeps that harmless.
  p.prompt->show(kPromptText, [cancel] { cancel->cancel(); });
  interfaces::FingerprintResult r = p.fingerprint->verify(timeout, *cancel);
  // Closed whatever the result, including a timeout or a cancel.
  p.prompt->close();
  return r == interfaces::FingerprintResult::match;
}

std::optional<std::string> load(const fs::path& base_dir, BiometricPlatform& p, std::string_view wallet,
                                Millis timeout, const std::shared_ptr<CheckCancel>& cancel) {
  if (refused_name(wallet)) return std::nullopt;
  const fs::path path = bio_path(base_dir, wallet);
  struct stat st {};
  // The name and the file are checked before the prompt, so the user is not asked for a finger
  // when there is nothing to unlock.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  if (!prompt_biometric(p, timeout, cancel)) return std::nullopt;

  // Only the keyring tells the layouts apart: an item means the current layout,
  // no item the earlier one, which carried its key in the file.
  interfaces::KeyLookup lookup = p.secrets->find_key(wallet);
  // The key is copied into wiping storage and lookup's own copy is cleansed at once, so only one
  // copy stays in memory.
  SecretBytes item_key(lookup.key.data(), lookup.key.size());
  if (!lookup.key.empty()) OPENSSL_cleanse(lookup.key.data(), lookup.key.size());
  bool earlier = false;
  switch (lookup.kind) {
    case interfaces::KeyLookup::Kind::found:
      earlier = false;
      break;
    case interfaces::KeyLookup::Kind::not_found:
      earlier = true;
      break;
    case interfaces::KeyLookup::Kind::error:
      return std::nullopt;
  }
  // A found item whose length is not 32 bytes is refused instead of being handed to AES-256.
  if (!earlier && item_key.size() != kKeyLen) return std::nullopt;

  auto file = read_store_file(path);
  if (!file) return std::nullopt;
  const std::uint8_t* b = file->data();
  const std::size_t n = file->size();
  std::optional<std::string> plain;
  if (!earlier) {
    // Current layout is nonce|ciphertext|tag. For example, a 38-byte file holds 10 ciphertext
    // bytes at offset 12 and the tag in its last 16 bytes. Under 28 bytes there is no room for
    // nonce and tag.
    if (n < kNonceLen + kTagLen) return std::nullopt;
    plain = decrypt(item_key.data(), b, b + kNonceLen, n - kNonceLen - kTagLen, b + n - kTagLen);
  } else {
    // Earlier layout is key|nonce|ciphertext|tag and needs at least 60 bytes. A 70-byte file gives
    // 10 ciphertext bytes at offset 44.
    if (n < kKeyLen + kNonceLen + kTagLen) return std::nullopt;
    plain =
        decrypt(b, b + kKeyLen, b + kKeyLen + kNonceLen, n - kKeyLen - kNonceLen - kTagLen, b + n - kTagLen);
  }
  if (!plain) return std::nullopt;
  // The entry is rewritten in the current layout under a fresh key. The result of that save is
  // ignored, and the passphrase is returned either way.
  if (earlier) (void)save(base_dir, p, wallet, *plain);
  return plain;
}

Status save(const fs::path& base_dir, BiometricPlatform& p, std::string_view wallet,
            std::string_view passphrase) {
  if (refused_name(wallet)) return err(kRefusedName);
  const fs::path dir = store_dir(base_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err("create biometric dir: " + ec.message());
  (void)::chmod(dir.c_str(), 0700);

  // A fresh key and nonce on every save, so no nonce is used twice under one key.
  SecretBytes key(kKeyLen);
  std::uint8_t nonce[kNonceLen];
  if (RAND_bytes(key.data(), static_cast<int>(kKeyLen)) != 1 ||
      RAND_bytes(nonce, static_cast<int>(kNonceLen)) != 1)
    return err("rng failed");

  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Only the key is set here. A null IV defers the nonce to the second init below.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1)
    return err("key init failed");

  // The file: nonce, ciphertext, tag.
  SecretBytes out(kNonceLen + passphrase.size() + kTagLen);
  std::memcpy(out.data(), nonce, kNonceLen);
  std::uint8_t* ct = out.data() + kNonceLen;
  // The passphrase is copied into the ciphertext slot and encrypted in place. For a 10-byte
  // passphrase the buffer is 12 + 10 + 16 = 38 bytes.
  std::memcpy(ct, passphrase.data(), passphrase.size());
  int len = 0;
  int tail = 0;
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, nonnull(ct), static_cast<int>(passphrase.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &tail) != 1 ||
      static_cast<std::size_t>(len + tail) != passphrase.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                          ct + passphrase.size()) != 1)
    return err("encryption failed");

  // The key reaches the keyring before the file is written. If storing it fails, the function
  // returns before touching the file.
  if (auto stored = p.secrets->store_key(wallet, key.vec()); !stored) return err(stored.error());

  const fs::path target = bio_path(base_dir, wallet);
  const std::string_view bytes(reinterpret_cast<const char*>(out.data()), out.size());
  if (auto w = write_file_atomically(target, bytes, 0600); !w)
    return err("write biometric file: " + w.error());
  (void)::chmod(target.c_str(), 0600);
  return {};
}

void delete_entry(const fs::path& base_dir, BiometricPlatform& p, std::string_view wallet) {
  if (refused_name(wallet)) return;
  std::error_code ec;
  // A removal error lands in ec and is dropped. The keyring item is deleted even when no file
  // existed.
  fs::remove(bio_path(base_dir, wallet), ec);
  (void)p.secrets->delete_key(wallet);
}

namespace {

// One worker that runs the store's operations in order. A fingerprint check can
// wait up to its time limit; everything behind it waits its turn.
class OperationQueue {
 public:
  using Job = std::function<void(const std::shared_ptr<CheckCancel>&)>;

  OperationQueue() = default;
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  // Pending jobs are dropped and the running one is cancelled under the lock. join then waits
  // until that job returns.
  ~OperationQueue() {
    {
      std::lock_guard g(m_);
      stopping_ = true;
      jobs_.clear();
      if (current_) current_->cancel();
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void post(Job job) {
    {
      std::lock_guard g(m_);
      if (stopping_) return;
      jobs_.push_back(std::move(job));
      // The worker starts on the first post, and under the lock, so at most one is ever started.
      if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lk(m_);
    for (;;) {
      // The predicate covers spurious wakeups and a post that arrived before the wait began.
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      // Stopping wins over jobs still queued.
      if (stopping_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      auto cancel = std::make_shared<CheckCancel>();
      current_ = cancel;
      // The lock is released while the job runs, so post and the destructor are not held up by a
      // long fingerprint check.
      lk.unlock();
      job(cancel);
      // The job is destroyed before relocking, so its captures (the reply, passphrase copies) are
      // released outside the lock.
      job = nullptr;
      lk.lock();
      current_.reset();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  // The running job's cancel handle, kept so the destructor can cancel that job.
  std::shared_ptr<CheckCancel> current_;
  bool stopping_ = false;
  std::thread worker_;
};

// A null result from a hook becomes JSON null. Other text is converted to valid UTF-8 with lossy
// replacement.
Json text_or_null(const char* s) { return s ? Json(utf8::lossy(s)) : Json(nullptr); }

}  // namespace

// The four handlers share one queue and one platform copy through shared_ptr. Each command checks
// its host hook at call time; when a hook is set, it replaces the built-in work but still runs on
// the queue.
void register_biometric_commands(CommandTable& table, BiometricPlatform platform) {
  auto queue = std::make_shared<OperationQueue>();
  auto p = std::make_shared<BiometricPlatform>(std::move(platform));

  // Registered as sync, but the handler only posts and returns. The answer comes later from the
  // worker through the copied reply.
  table.add("biometric_available", Mode::sync, [queue, p](Application&, const Json&, const Reply& reply) {
    if (auto* hook = hooks::BIOMETRIC_AVAILABLE.get()) {
      queue->post([hook, reply](const auto&) { reply.ok(hook()); });
      return;
    }
    queue->post([p, reply](const auto&) { reply.ok(available(*p)); });
  });

  table.add("biometric_load", Mode::sync, [queue, p](Application& app, const Json& a, const Reply& reply) {
    auto wallet = args::string(a, "wallet", "biometric_load");
    if (!wallet) return reply.fail(wallet.error());
    if (auto* hook = hooks::BIOMETRIC_LOAD.get()) {
      // The hook takes a C string, so text with an embedded NUL is refused rather than silently
      // cut short.
      auto name = hook_text(*wallet);
      if (!name) return reply.fail(name.error());
      queue->post([hook, name = *name, reply](const auto&) { reply.ok(text_or_null(hook(name.c_str()))); });
      return;
    }
    // The base directory and timeout are copied now, so the job never reads Application from the
    // worker thread.
    queue->post([p, base = app.ctx.base_dir, timeout = app.ctx.timings.fingerprint_timeout, wallet = *wallet,
                 reply](const std::shared_ptr<CheckCancel>& cancel) {
      auto passphrase = load(base, *p, wallet, timeout, cancel);
      reply.ok(passphrase ? Json(*passphrase) : Json(nullptr));
      // The JSON value holds its own copy. This local one is wiped once the reply has it.
      if (passphrase) OPENSSL_cleanse(passphrase->data(), passphrase->size());
    });
  });

  table.add("biometric_save", Mode::sync, [queue, p](Application& app, const Json& a, const Reply& reply) {
    auto wallet = args::string(a, "wallet", "biometric_save");
    if (!wallet) return reply.fail(wallet.error());
    auto passphrase = args::string(a, "passphrase", "biometric_save");
    if (!passphrase) return reply.fail(passphrase.error());
    if (auto* hook = hooks::BIOMETRIC_SAVE.get()) {
      auto name = hook_text(*wallet);
      if (!name) return reply.fail(name.error());
      auto text = hook_text(*passphrase);
      if (!text) return reply.fail(text.error());
      // mutable, so the captured copy of the passphrase can be wiped after the hook returns.
      queue->post([hook, name = *name, text = *text, reply](const auto&) mutable {
        reply.ok(hook(name.c_str(), text.c_str()));
        OPENSSL_cleanse(text.data(), text.size());
      });
      return;
    }
    queue->post(
        [p, base = app.ctx.base_dir, wallet = *wallet, passphrase = *passphrase, reply](const auto&) mutable {
          Status s = save(base, *p, wallet, passphrase);
          // Wiped before answering, whichever way save ended.
          OPENSSL_cleanse(passphrase.data(), passphrase.size());
          if (s)
            reply.ok(true);
          else
            reply.fail(s.error());
        });
  });

  table.add("biometric_delete", Mode::sync, [queue, p](Application& app, const Json& a, const Reply& reply) {
    auto wallet = args::string(a, "wallet", "biometric_delete");
    if (!wallet) return reply.fail(wallet.error());
    if (auto* hook = hooks::BIOMETRIC_DELETE.get()) {
      auto name = hook_text(*wallet);
      if (!name) return reply.fail(name.error());
      queue->post([hook, name = *name, reply](const auto&) {
        hook(name.c_str());
        reply.ok(nullptr);
      });
      return;
    }
    queue->post([p, base = app.ctx.base_dir, wallet = *wallet, reply](const auto&) {
      delete_entry(base, *p, wallet);
      reply.ok(nullptr);
    });
  });
}

}  // namespace quorlane::biometric
