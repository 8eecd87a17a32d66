// Storage faults swept over the real paths. Each scenario runs one command
// (a save, a load, a merge, a sync, ...) through a Coordinator whose store
// (or bucket) fails the n-th call of one operation with EIO or ENOSPC, for
// every n the command reaches. After each run:
// - a failed command reports the IO error with the errno's text;
// - a command that succeeded did what it said (a load returned the saved
//   bytes, a sync left the bucket equal to the store, a save is recorded);
// - no temporary file is left in the store;
// - reopened on healthy storage, the store still records every snapshot it
//   recorded before a failed command, and each recorded snapshot loads
//   bit-exact.

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "coordinator/coordinator.h"
#include "storage/faulty_storage.h"
#include "storage/local_storage.h"
#include "storage/scratch_dir.h"
#include "storage/temp_file.h"

namespace tarnwick {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// fsync buys nothing here and costs most of the sweep's time.
class UnsyncedLocalStorage : public LocalStorage {
 public:
  using LocalStorage::LocalStorage;

 protected:
  bool fsync_writes() const override { return false; }
};

const char* op_name(StorageOp op) {
  static const char* names[] = {"put", "put_parts", "streamed put", "get", "get_range",
                                "exists", "remove", "remove_dir", "list"};
  return names[static_cast<std::size_t>(op)];
}

// The tensors of a step, a function of the step alone: a float32 tensor
// that changes slightly from step to step (stored as a delta) and one that
// is new every step.
std::vector<TensorData> state(std::uint64_t step) {
  std::mt19937 base(7);
  std::normal_distribution<float> normal;
  ReusedBytes moving(2048 * 4);
  for (std::size_t i = 0; i < 2048; ++i) {
    const float value = normal(base) + (i % 61 == step % 61 ? static_cast<float>(step) : 0.0f);
    std::memcpy(moving.data() + 4 * i, &value, 4);
  }
  std::mt19937 fresh(static_cast<std::uint32_t>(1000 + step));
  ReusedBytes noise(1024);
  for (std::uint8_t& byte : noise) byte = static_cast<std::uint8_t>(fresh());
  std::vector<TensorData> tensors;
  tensors.push_back({"moving", {2048}, "float32", std::move(moving)});
  tensors.push_back({"noise", {1024}, "uint8", std::move(noise)});
  return tensors;
}

// Whether loaded holds exactly the tensors of step.
bool loads_as(const LoadedTensors& loaded, std::uint64_t step) {
  const std::vector<TensorData> expected = state(step);
  if (loaded.size() != expected.size()) return false;
  for (const TensorData& tensor : expected) {
    auto found = loaded.find(tensor.name);
    if (found == loaded.end() || found->second != tensor.data) return false;
  }
  return true;
}

CoordinatorConfig base_config() {
  CoordinatorConfig config;
  config.async_save = false;
  config.lineage.rollback_interval_steps = 0;
  config.retention.max_full_snapshots = 2;
  config.retention.max_deltas_per_full = 3;
  config.retention.full_snapshot_every_steps = 1'000'000;
  return config;
}

std::set<std::string> stored_keys(StorageBackend& storage) {
  Result<std::vector<std::string>> keys = storage.list("");
  EXPECT_TRUE(keys);
  return keys ? std::set<std::string>(keys->begin(), keys->end()) : std::set<std::string>{};
}

// A store and a bucket, each behind its own fault injector, and the
// coordinator a scenario drives. The bucket mirrors the store only when the
// scenario's config names it.
struct World {
  ScratchDir dir;
  ScratchDir bucket_dir;
  std::shared_ptr<LocalStorage> healthy_local = std::make_shared<UnsyncedLocalStorage>(dir.path());
  std::shared_ptr<LocalStorage> healthy_remote = std::make_shared<UnsyncedLocalStorage>(bucket_dir.path());
  std::shared_ptr<FaultyStorage> local = std::make_shared<FaultyStorage>(healthy_local);
  std::shared_ptr<FaultyStorage> remote = std::make_shared<FaultyStorage>(healthy_remote);
  CoordinatorConfig config;
  std::unique_ptr<Coordinator> coordinator;
  // Snapshots a save of the command under test reported, by step.
  std::map<std::uint64_t, Uuid> reported;
  // What the command's log must say, for what it did not do silently.
  std::vector<std::string> must_log;

  explicit World(CoordinatorConfig with) : config(std::move(with)) {
    local->forward_streamed_puts();
    remote->forward_streamed_puts();
    if (config.remote) config.remote = remote;
  }

  void open() { coordinator = *Coordinator::create(local, config); }

  Result<void> save(std::uint64_t step) {
    TRY(const Uuid id, coordinator->save_tensors(step, state(step), {}));
    if (config.async_save) TRY_VOID(coordinator->flush());
    reported[step] = id;
    return {};
  }

  void save_all(std::initializer_list<std::uint64_t> steps) {
    for (std::uint64_t step : steps) ASSERT_TRUE(save(step));
  }

  // Every finalized snapshot's step and id in the store's manifest, read
  // without repairing anything.
  std::map<std::uint64_t, Uuid> recorded() {
    Result<Manifest> manifest = open_manifest(*healthy_local, config);
    EXPECT_TRUE(manifest) << manifest.error().display();
    std::map<std::uint64_t, Uuid> out;
    if (!manifest) return out;
    for (const Snapshot& snapshot : manifest->snapshots) {
      if (snapshot.finalized) out[snapshot.step] = snapshot.id;
    }
    return out;
  }
};

enum class Side { Local, Remote };

struct Scenario {
  const char* name;
  Side side;
  std::vector<StorageOp> ops;
  std::function<CoordinatorConfig()> config;
  // Runs on healthy storage before the faults are armed.
  std::function<void(World&)> setup;
  // The command under test.
  std::function<Result<void>(World&)> act;
  // A failure is wrapped in a Storage backend error (whose text holds the
  // IO error's) rather than returned as the IO error itself.
  bool wrapped = false;
  // The command folds snapshots recorded before it into a new one.
  bool folds = false;
};

CoordinatorConfig mirrored_config() {
  CoordinatorConfig config = base_config();
  config.remote = std::make_shared<LocalStorage>("/nonexistent");  // replaced by World
  config.sync_every_n_saves = 1'000'000;
  return config;
}

CoordinatorConfig merging_config() {
  CoordinatorConfig config = base_config();
  config.retention.max_deltas_per_full = 100;
  config.merge_stride = 1'000;  // only merge_now merges
  config.merge_max_chain = 1'000;
  return config;
}

Result<void> load_every_snapshot(World& world) {
  for (const SnapshotInfo& info : world.coordinator->list_snapshots()) {
    TRY(LoadedTensors loaded, world.coordinator->load(info.id));
    EXPECT_TRUE(loads_as(loaded, info.step)) << "a load that succeeded returned other bytes, step "
                                             << info.step;
  }
  return {};
}

// A sync that succeeded leaves in the bucket every object of the store and
// its manifest; objects of snapshots unlinked locally are gone from it too,
// unless their deletion failed, which is only logged.
Result<void> sync_and_compare(World& world) {
  TRY_VOID(world.coordinator->sync_now());
  std::set<std::string> local = stored_keys(*world.healthy_local);
  std::erase_if(local, [](const std::string& key) { return is_temp_file_name(key); });
  const std::set<std::string> remote = stored_keys(*world.healthy_remote);
  EXPECT_TRUE(std::ranges::includes(remote, local)) << "a sync that succeeded left the bucket behind";
  EXPECT_EQ(*world.healthy_remote->get("manifest.json"), *world.healthy_local->get("manifest.json"));
  if (remote != local) world.must_log.push_back("could not be removed");
  return {};
}

// The store of a machine that saved steps 0-3 and mirrored them, gone; the
// world's store is empty and its coordinator waits to restore.
void lost_machine(World& world) {
  {
    CoordinatorConfig config = mirrored_config();
    config.remote = world.healthy_remote;
    ScratchDir lost_dir;
    auto lost = *Coordinator::create(std::make_shared<UnsyncedLocalStorage>(lost_dir.path()), config);
    for (std::uint64_t step : {0, 1, 2, 3}) ASSERT_TRUE(lost->save_tensors(step, state(step), {}));
    ASSERT_TRUE(lost->sync_now());
  }
  world.open();
}

// A restore that succeeded holds every snapshot of the bucket, except
// those whose files a failed existence check took for missing: those are
// left out, and said so.
Result<void> restore(World& world) {
  Result<bool> restored = world.coordinator->restore_from_remote();
  if (!restored) return Err(restored.error());
  EXPECT_TRUE(*restored);
  if (world.recorded().size() != 4) world.must_log.push_back("did not arrive with it and were left out");
  return {};
}

const std::vector<StorageOp> kWrites = {StorageOp::Put, StorageOp::PutParts, StorageOp::StartPut,
                                        StorageOp::Remove, StorageOp::RemoveDir};
const std::vector<StorageOp> kReads = {StorageOp::Get, StorageOp::GetRange, StorageOp::List,
                                       StorageOp::Exists};

std::vector<StorageOp> every_op() {
  std::vector<StorageOp> ops = kWrites;
  ops.insert(ops.end(), kReads.begin(), kReads.end());
  return ops;
}

std::vector<Scenario> scenarios() {
  return {
      {"save", Side::Local, every_op(), base_config,
       [](World& w) { w.open(); w.save_all({0, 1}); },
       [](World& w) { return w.save(2); }},
      // flush reports the failure as "Background save failed: {err}".
      {"background save", Side::Local, every_op(),
       [] { CoordinatorConfig c = base_config(); c.async_save = true; return c; },
       [](World& w) { w.open(); w.save_all({0, 1}); },
       [](World& w) { return w.save(2); }, true},
      // Step 4 starts a new full snapshot (three deltas follow step 0),
      // and with it the oldest full one and its deltas beyond the two
      // kept fulls leave: here steps 0-3 are the first of two chains, so
      // retention drops nothing until step 8; save 4-7 first.
      {"save with retention", Side::Local, every_op(), base_config,
       [](World& w) { w.open(); w.save_all({0, 1, 2, 3, 4, 5, 6, 7}); },
       [](World& w) { return w.save(8); }},
      {"load", Side::Local, every_op(), base_config,
       [](World& w) { w.open(); w.save_all({0, 1, 2}); },
       load_every_snapshot},
      {"recovery", Side::Local, every_op(), base_config,
       [](World& w) {
         w.open();
         w.save_all({0, 1});
         // A process killed between writing a pack and the manifest leaves
         // a complete, unrecorded pack: save step 2, then put the manifest
         // back as it was. A temporary file stands for an interrupted write.
         const ReusedBytes manifest = *w.healthy_local->get("manifest.json");
         w.save_all({2});
         w.coordinator.reset();
         ASSERT_TRUE(w.healthy_local->put("manifest.json", manifest));
         ASSERT_TRUE(w.healthy_local->put("snapshots/" + temp_file_name(), Bytes{1, 2, 3}));
       },
       [](World& w) -> Result<void> {
         TRY(w.coordinator, Coordinator::create(w.local, w.config));
         return {};
       }},
      {"merge", Side::Local, every_op(), merging_config,
       [](World& w) { w.open(); w.save_all({0, 1, 2, 3}); },
       [](World& w) -> Result<void> {
         TRY_VOID(w.coordinator->merge_now());
         return {};
       },
       false, true},
      {"sync, faults in the bucket", Side::Remote, every_op(), mirrored_config,
       [](World& w) {
         w.open();
         w.save_all({0, 1, 2});
         ASSERT_TRUE(w.coordinator->sync_now());
         w.save_all({3, 4, 5, 6, 7, 8});  // retention drops steps 0-3: deletes pending
       },
       sync_and_compare, true},
      {"sync, faults in the store", Side::Local, kReads, mirrored_config,
       [](World& w) { w.open(); w.save_all({0, 1, 2}); },
       sync_and_compare, true},
      {"restore, faults in the bucket", Side::Remote, every_op(), mirrored_config, lost_machine,
       restore},
      {"restore, faults in the store", Side::Local, every_op(), mirrored_config, lost_machine,
       restore},
  };
}

// The store reopened on healthy storage, as a restarted process opens it:
// every snapshot a save reported is recorded under its id, and, when
// lost_by names what must not have dropped any, every one recorded before
// too; every recorded snapshot loads as saved.
void expect_whole_when_reopened(World& world, const std::map<std::uint64_t, Uuid>& before, const char* lost_by) {
  CoordinatorConfig plain = world.config;
  plain.remote = nullptr;
  plain.sync_every_n_saves.reset();
  plain.merge_stride.reset();
  Result<std::unique_ptr<Coordinator>> reopened = Coordinator::create(world.healthy_local, plain);
  ASSERT_TRUE(reopened) << "the store does not open again: " << reopened.error().display();
  const std::map<std::uint64_t, Uuid> after = world.recorded();
  for (const auto& [step, id] : world.reported) {
    auto found = after.find(step);
    EXPECT_TRUE(found != after.end() && found->second == id) << "step " << step << " reported saved, not recorded";
  }
  if (lost_by != nullptr) {
    for (const auto& [step, id] : before) EXPECT_TRUE(after.contains(step)) << "step " << step << " lost by " << lost_by;
  }
  for (const auto& [step, id] : after) {
    Result<LoadedTensors> loaded = (*reopened)->load(id);
    EXPECT_TRUE(loaded) << "step " << step << ": " << loaded.error().display();
    EXPECT_TRUE(loaded && loads_as(*loaded, step)) << "step " << step << " does not load as saved";
  }
}

struct Run {
  const Scenario& scenario;
  StorageOp op;
  std::uint64_t nth;  // 0: no fault
  int os_errno;
};

// Runs one scenario with one fault; returns how many calls of op the
// command made.
std::uint64_t run(const Run& r) {
  World world(r.scenario.config());
  r.scenario.setup(world);
  if (testing::Test::HasFatalFailure()) return 0;
  world.reported.clear();  // only the command's own saves count
  std::set<std::string> temporary_before;
  for (const std::string& key : stored_keys(*world.healthy_local)) {
    if (is_temp_file_name(key)) temporary_before.insert(key);
  }
  FaultyStorage& faulty = r.scenario.side == Side::Local ? *world.local : *world.remote;
  const std::map<std::uint64_t, Uuid> before = world.recorded();
  const std::uint64_t calls_before = faulty.calls(r.op);
  if (r.nth > 0) faulty.fail_call(r.op, calls_before + r.nth, TarnwickError::io(r.os_errno));

  CaptureStderr();
  const Result<void> outcome = r.scenario.act(world);
  world.coordinator.reset();  // finishes what the command queued
  const std::string log = GetCapturedStderr();
  const std::uint64_t calls = faulty.calls(r.op) - calls_before;

  if (!outcome) {
    const TarnwickError& error = outcome.error();
    if (r.nth == 0) ADD_FAILURE() << "failed without a fault: " << error.display();
    EXPECT_NE(error.display().find(std::strerror(r.os_errno)), std::string::npos) << error.display();
    if (r.scenario.wrapped) {
      EXPECT_EQ(error.kind(), TarnwickError::Kind::Storage) << error.display();
    } else {
      EXPECT_EQ(error, TarnwickError::io(r.os_errno)) << error.display();
    }
  }
  for (const std::string& text : world.must_log) {
    EXPECT_NE(log.find(text), std::string::npos) << "the log does not say \"" << text << "\"";
  }
  for (const std::string& key : stored_keys(*world.healthy_local)) {
    EXPECT_FALSE(is_temp_file_name(key) && !temporary_before.contains(key)) << key << " left behind";
  }

  expect_whole_when_reopened(world, before, outcome ? nullptr : "a failed command");
  if (testing::Test::HasFailure()) std::fprintf(stderr, "%s", log.c_str());
  return calls;
}

// Runs one scenario whose process is killed at call nth of the command
// (0: never), counted over every operation of the store: that call and all
// after it fail, as none reaches the store of a killed process. Reopened on
// healthy storage, the store holds every snapshot a save reported, every
// recorded snapshot loads as saved, and a command that did not finish lost
// nothing recorded before it (a save's own retention aside). Returns how
// many calls the command made.
std::uint64_t run_killed(const Scenario& scenario, std::uint64_t nth) {
  World world(scenario.config());
  scenario.setup(world);
  if (testing::Test::HasFatalFailure()) return 0;
  world.reported.clear();
  const std::map<std::uint64_t, Uuid> before = world.recorded();
  const std::uint64_t calls_before = world.local->all_calls();
  if (nth > 0) world.local->die_at(calls_before + nth);

  CaptureStderr();
  const Result<void> outcome = scenario.act(world);
  world.coordinator.reset();
  std::string log = GetCapturedStderr();
  const std::uint64_t calls = world.local->all_calls() - calls_before;
  if (nth == 0 && !outcome) ADD_FAILURE() << "failed without a kill: " << outcome.error().display();

  CaptureStderr();
  const bool may_drop = !world.reported.empty() || scenario.folds;
  expect_whole_when_reopened(world, before, may_drop ? nullptr : "a kill");
  log += GetCapturedStderr();
  if (testing::Test::HasFailure()) std::fprintf(stderr, "%s", log.c_str());
  return calls;
}

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class FaultSweep : public testing::TestWithParam<Scenario> {};

TEST_P(FaultSweep, EveryFailedCallLeavesTheStoreWhole) {
  const Scenario& scenario = GetParam();
  std::string reached_by_op;
  std::uint64_t faults = 0;
  for (StorageOp op : scenario.ops) {
    std::uint64_t reached = 0;
    {
      SCOPED_TRACE(std::string("without a fault, counting ") + op_name(op));
      reached = run({scenario, op, 0, 0});
    }
    reached_by_op += std::string(reached_by_op.empty() ? "" : ", ") + op_name(op) + " " + std::to_string(reached);
    faults += 2 * reached;
    for (std::uint64_t nth = 1; nth <= reached; ++nth) {
      for (int os_errno : {EIO, ENOSPC}) {
        SCOPED_TRACE(std::string(op_name(op)) + " number " + std::to_string(nth) + " of " +
                     std::to_string(reached) + " fails with " + std::strerror(os_errno));
        run({scenario, op, nth, os_errno});
        if (testing::Test::HasFatalFailure()) return;
      }
    }
  }
  std::printf("%s: %llu faulty runs; calls per operation: %s\n", scenario.name,
              static_cast<unsigned long long>(faults), reached_by_op.c_str());
}

// Only the store's own process is killed: the scenarios whose faults are
// in the bucket have nothing to add here.
TEST_P(FaultSweep, AKillAtAnyCallLosesNoSnapshotReportedSaved) {
  const Scenario& scenario = GetParam();
  if (scenario.side != Side::Local) GTEST_SKIP() << "the bucket's faults are not a kill";
  std::uint64_t reached = 0;
  {
    SCOPED_TRACE("without a kill");
    reached = run_killed(scenario, 0);
  }
  for (std::uint64_t nth = 1; nth <= reached; ++nth) {
    SCOPED_TRACE("killed at call " + std::to_string(nth) + " of " + std::to_string(reached));
    run_killed(scenario, nth);
    if (testing::Test::HasFatalFailure()) return;
  }
  std::printf("%s: killed at each of %llu calls\n", scenario.name, static_cast<unsigned long long>(reached));
}

INSTANTIATE_TEST_SUITE_P(Paths, FaultSweep, testing::ValuesIn(scenarios()),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace tarnwick
