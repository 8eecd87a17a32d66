#include "sync/remote_syncer.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/threads.h"
#include "storage/temp_file.h"

namespace tarnwick {
namespace {

constexpr std::string_view kManifestKey = "manifest.json";

void log_line(const std::string& text) { std::fprintf(stderr, "[Tarnwick sync] %s\n", text.c_str()); }

// Where the thread puts the outcome of one sync_all.
struct Reply {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::optional<std::string>> outcome;  // guarded by mutex; an error text or none
};

}  // namespace

Result<void> sync_prefix_skipping(StorageBackend& source, StorageBackend& destination,
                                  std::string_view prefix, std::optional<std::string_view> skip,
                                  const CopyHooks& hooks) {
  if (prefix.find('/') == std::string_view::npos && prefix.find('.') != std::string_view::npos) {
    Result<ReusedBytes> object = source.get(prefix);
    if (!object) {
      if (object.error().kind() == TarnwickError::Kind::CheckpointNotFound) return {};
      return Err(std::move(object.error()));
    }
    return destination.put(prefix, *object);
  }
  TRY(std::vector<std::string> keys, source.list(prefix));
  std::erase_if(keys, [&](const std::string& key) {
    return (skip && key == *skip) || is_temp_file_name(key) || (hooks.accept && !hooks.accept(key));
  });
  std::uint64_t copied = 0, skipped = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    if (Result<bool> present = destination.exists(key); present && *present) {
      ++skipped;
      continue;
    }
    Result<ReusedBytes> object = source.get(key);
    if (!object && object.error().kind() == TarnwickError::Kind::CheckpointNotFound) continue;
    if (!object) return Err(std::move(object.error()));
    TRY_VOID(destination.put(key, *object));
    ++copied;
    if (hooks.copied) hooks.copied(i + 1, keys.size(), object->size());
  }
  if (copied > 0) {
    log_line("Copied " + std::to_string(copied) + " files, skipped " + std::to_string(skipped) +
             " (prefix: '" + std::string(prefix) + "')");
  }
  return {};
}

void apply_deletes(StorageBackend& remote, PendingDeletes& pending) {
  const std::vector<std::string> keys = pending.take_all();
  std::size_t failed = 0;
  for (const std::string& key : keys) failed += !remote.remove(key).has_value();
  if (failed > 0) {
    log_line(std::to_string(failed) + " of " + std::to_string(keys.size()) +
             " deleted checkpoints could not be removed from the remote; they are unreferenced but "
             "still billed");
  }
}

struct RemoteSyncer::Command {
  enum Kind { SyncPrefix, SyncAll, Shutdown };
  Kind kind;
  std::string prefix;            // SyncPrefix only
  std::shared_ptr<Reply> reply;  // SyncAll only
};

Result<std::unique_ptr<RemoteSyncer>> RemoteSyncer::start(std::shared_ptr<StorageBackend> local,
                                                          std::shared_ptr<StorageBackend> remote,
                                                          std::shared_ptr<PendingDeletes> pending,
                                                          std::uint64_t every_n_saves) {
  std::unique_ptr<RemoteSyncer> syncer(new RemoteSyncer());
  syncer->commands_ = std::make_shared<Channel<Command>>();
  syncer->every_n_saves_ = every_n_saves;
  try {
    syncer->thread_ = std::thread(run, std::move(local), std::move(remote), std::move(pending),
                                  syncer->commands_);
  } catch (const std::system_error&) {
    return Err(TarnwickError::storage("Failed to spawn remote sync thread"));
  }
  return syncer;
}

RemoteSyncer::~RemoteSyncer() {
  (void)commands_->send(Command{Command::Shutdown, {}, nullptr});
  commands_->close();
  if (thread_.joinable()) thread_.join();
}

void RemoteSyncer::notify_save() {
  if (every_n_saves_ == 0) return;
  const std::uint64_t seen = ++saves_seen_;
  if (seen % every_n_saves_ != 0) return;
  (void)commands_->send(Command{Command::SyncPrefix, "snapshots", nullptr});
  (void)commands_->send(Command{Command::SyncPrefix, std::string(kManifestKey), nullptr});
}

Result<void> RemoteSyncer::sync_all() {
  auto reply = std::make_shared<Reply>();
  if (!commands_->send(Command{Command::SyncAll, {}, reply})) {
    return Err(TarnwickError::storage("Remote sync thread is gone; nothing was synced"));
  }
  std::unique_lock lock(reply->mutex);
  reply->ready.wait(lock, [&] { return reply->outcome.has_value(); });
  if (*reply->outcome) return Err(TarnwickError::storage("Remote sync failed: " + **reply->outcome));
  return {};
}

void RemoteSyncer::run(std::shared_ptr<StorageBackend> local, std::shared_ptr<StorageBackend> remote,
                       std::shared_ptr<PendingDeletes> pending, std::shared_ptr<Channel<Command>> commands) {
  set_current_thread_name("tarnwick-remote-sync");
  lower_current_thread_priority();
  while (std::optional<Command> command = commands->receive()) {
    switch (command->kind) {
      case Command::Shutdown:
        return;
      case Command::SyncPrefix:
        if (Result<void> synced = without_bad_alloc([&] { return sync_prefix_skipping(*local, *remote, command->prefix, {}); });
            !synced) {
          log_line("Error syncing '" + command->prefix + "': " + synced.error().display());
        }
        apply_deletes(*remote, *pending);
        break;
      case Command::SyncAll: {
        // The manifest goes last, once every pack it names is there.
        Result<void> synced = without_bad_alloc([&]() -> Result<void> {
          TRY_VOID(sync_prefix_skipping(*local, *remote, "", kManifestKey));
          return sync_prefix_skipping(*local, *remote, kManifestKey, {});
        });
        apply_deletes(*remote, *pending);
        {
          std::lock_guard lock(command->reply->mutex);
          command->reply->outcome.emplace(synced ? std::nullopt : std::optional(synced.error().display()));
        }
        command->reply->ready.notify_all();
        break;
      }
    }
  }
}

}  // namespace tarnwick
