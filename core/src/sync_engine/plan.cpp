#include "core/src/sync_engine/plan.h"

namespace sarvo::core::sync {
namespace {

// Gone here, still on the web.
Action gone_here(const BaseEntry* base, const WebItem& web, SyncMode mode, const PlanFlags& flags) {
  // New on the web, or changed there since the last pass: the web item wins
  // over its deletion here and comes down as a new one would.
  if (base == nullptr || (flags.web_changed && mode == SyncMode::sync)) {
    if (mode == SyncMode::backup_only) return Action::nothing;
    return web.is_dir() ? Action::download_missing : Action::queue_download;
  }
  if (mode == SyncMode::download_only || (mode == SyncMode::sync && flags.restore_missing))
    return Action::download_missing;
  if (mode == SyncMode::backup_only || flags.web_changed) return Action::nothing;
  if (flags.guard) return Action::keep;
  return Action::trash_on_web;
}

Action upload_new(const LocalItem& local, const PlanFlags& flags) {
  // Folders are made even while uploads are paused: the files below need them.
  return local.is_dir || !flags.uploads_paused ? Action::upload_new : Action::nothing;
}

Action replace_on_web(const PlanFlags& flags) {
  return flags.uploads_paused ? Action::keep : Action::replace_on_web;
}

// Here, gone from the web (or never there).
Action gone_from_web(const BaseEntry* base, const LocalItem& local, SyncMode mode, const PlanFlags& flags) {
  if (base == nullptr) {
    if (mode == SyncMode::download_only || (mode == SyncMode::sync && flags.guard)) return Action::nothing;
    return upload_new(local, flags);
  }
  const bool changed = local_changed(base, &local);
  const auto remove_here = [&] { return flags.web_guard ? Action::keep : Action::remove_here; };
  switch (mode) {
    case SyncMode::sync:
      if (local.is_dir ? flags.folder_changed : changed) return upload_new(local, flags);
      return remove_here();
    case SyncMode::download_only:
      return remove_here();
    case SyncMode::backup_only:
      if (changed || !flags.upload_new_only) return upload_new(local, flags);
      return Action::keep;
  }
  return Action::keep;
}

// Two files, both changed or not: without a base entry both count as changed.
Action both_files(bool web_changed, bool local_changed, SyncMode mode, const PlanFlags& flags) {
  if (!web_changed && !local_changed) return Action::record;
  switch (mode) {
    case SyncMode::sync:
      if (!local_changed) return Action::download;
      if (!web_changed) return replace_on_web(flags);
      return Action::conflict;
    case SyncMode::download_only:
      if (!local_changed) return Action::download;
      return Action::restore;
    case SyncMode::backup_only:
      // Nothing is fetched here, so a web change leaves the entry as it was:
      // the base describes only what both sides held.
      if (!local_changed) return Action::keep;
      if (!web_changed) return replace_on_web(flags);
      return flags.uploads_paused ? Action::keep : Action::keep_both_on_web;
  }
  return Action::keep;
}

}  // namespace

bool local_changed(const BaseEntry* base, const LocalItem* local) {
  if (base == nullptr) return local != nullptr;
  return local != nullptr && (local->mtime_ms != base->local_mtime_ms || local->size != base->local_size);
}

CostlyFacts costly_facts(const BaseEntry* base, const LocalItem* local, const WebItem* web, SyncMode mode,
                         bool web_changed) {
  CostlyFacts facts;
  if (local == nullptr) return facts;
  if (web == nullptr) {
    facts.folder_changed = base != nullptr && local->is_dir && mode == SyncMode::sync;
    return facts;
  }
  if (local->is_dir) return facts;
  facts.adopted = base == nullptr;
  facts.same_version = base != nullptr && web_changed && local_changed(base, local);
  return facts;
}

Action plan_action(const BaseEntry* base, const LocalItem* local, const WebItem* web, SyncMode mode,
                   const PlanFlags& flags) {
  if (local == nullptr && web == nullptr) return Action::nothing;
  if (local == nullptr) return gone_here(base, *web, mode, flags);
  if (web == nullptr) return gone_from_web(base, *local, mode, flags);

  if (local->is_dir) return Action::record;
  if (base == nullptr && flags.adopted) return Action::record;
  const bool changed_here = local_changed(base, local);
  // Changed on both sides since the entry, yet the same version on both, as
  // when a pass sent or fetched it and ended before saving: no conflict.
  if (base != nullptr && flags.web_changed && changed_here && flags.same_version) return Action::record;
  return both_files(flags.web_changed || base == nullptr, changed_here, mode, flags);
}

}  // namespace sarvo::core::sync
