// THE command table: every front-end command whose handler exists in this build, by exact name. A command of a
// subsystem that is not built yet is absent and answers "Command {} not found".

#include <array>

#include "handlers.hpp"
#include "vornix/commands/command_table.hpp"

namespace vornix {
namespace {

using enum CommandKind;

// Each row ties the exact name the front end sends to its kind and handler. std::to_array takes
// the length from the rows, so a new command needs a row and no count, and constexpr lets
// valid_table read the rows while compiling. The _cmd ending is part of the name and follows no
// fixed rule: get_profile lacks it, get_profile_eula_status_cmd has it. A handler may serve
// several names, as cmd::oxe_stop does for oxe_stop_cmd and playback_transport_pause_cmd, so only
// names have to be unique. Renaming a handler leaves callers untouched; changing a name string
// does not.
constexpr std::array kCommands = std::to_array<CommandEntry>({
    // foundation and configuration
    {"begin_runtime_session_cmd", Sync, cmd::begin_runtime_session},
    {"dismiss_crash_recovery_cmd", Sync, cmd::dismiss_crash_recovery},
    {"export_flight_recorder_cmd", Sync, cmd::export_flight_recorder},
    {"get_crash_recovery_cmd", Sync, cmd::get_crash_recovery},
    {"get_hardware_profile_cmd", Sync, cmd::get_hardware_profile},
    {"get_system_resources_cmd", Sync, cmd::get_system_resources},
    {"get_top_processes_cmd", Sync, cmd::get_top_processes},
    {"get_vornix_health_cmd", Sync, cmd::get_vornix_health},
    {"increment_library_scan_cmd", Sync, cmd::increment_library_scan},
    {"init_runtime_cmd", Sync, cmd::init_runtime},
    {"mark_clean_shutdown_cmd", Sync, cmd::mark_clean_shutdown},
    {"record_health_sample_cmd", Sync, cmd::record_health_sample},
    {"save_session_snapshot_cmd", Sync, cmd::save_session_snapshot},
    // catalogue stores
    {"get_harmonic_neighbors_cmd", Sync, cmd::get_harmonic_neighbors},
    // profiles and workspaces
    {"accept_profile_eula_cmd", Sync, cmd::accept_profile_eula},
    {"activate_dual_profile", Sync, cmd::activate_dual_profile},
    {"bridge_playlist_to_profile_cmd", Sync, cmd::bridge_playlist_to_profile},
    {"bridge_track_to_profile_cmd", Sync, cmd::bridge_track_to_profile},
    {"create_dual_profile_cmd", Sync, cmd::create_dual_profile},
    {"create_guest_profile_cmd", Sync, cmd::create_guest_profile},
    {"create_profile", Sync, cmd::create_profile},
    {"delete_dual_profile_cmd", Sync, cmd::delete_dual_profile},
    {"disable_dual_profiles_cmd", Sync, cmd::disable_dual_profiles},
    {"dismiss_ghost_recovery_cmd", Sync, cmd::dismiss_ghost_recovery},
    {"enable_dual_profiles_cmd", Sync, cmd::enable_dual_profiles},
    {"get_dual_onboarding_state_cmd", Sync, cmd::get_dual_onboarding_state},
    {"get_dual_state", Sync, cmd::get_dual_state},
    {"get_profile_eula_status_cmd", Sync, cmd::get_profile_eula_status},
    {"get_profile_vault_gate_cmd", Sync, cmd::get_profile_vault_gate},
    {"get_profiles_health_cmd", Sync, cmd::get_profiles_health},
    {"return_to_identity_gate_cmd", Sync, cmd::return_to_identity_gate},
    {"run_profile_maintenance_cmd", Sync, cmd::run_profile_maintenance},
    {"save_profile_avatar_cmd", Sync, cmd::save_profile_avatar},
    {"save_profile_banner_cmd", Sync, cmd::save_profile_banner},
    {"sync_global_eula_acceptance_cmd", Sync, cmd::sync_global_eula_acceptance},
    {"update_profile", Sync, cmd::update_profile},
    // application shell
    {"exit_app_cmd", Sync, cmd::exit_app},
    {"get_app_build_info_cmd", Sync, cmd::get_app_build_info},
    {"get_app_launch_mode_cmd", Sync, cmd::get_app_launch_mode},
    {"get_e2e_config_cmd", Sync, cmd::get_e2e_config},
    {"set_tray_enabled", Sync, cmd::set_tray_enabled},
    {"update_tray_now_playing", Sync, cmd::update_tray_now_playing},
    {"clear_update_safe_mode_cmd", Sync, cmd::clear_update_safe_mode},
    {"get_app_preferences_cmd", Sync, cmd::get_app_preferences},
    {"save_app_preferences_cmd", Sync, cmd::save_app_preferences},
    {"read_text_file_cmd", Sync, cmd::read_text_file},
    {"resolve_vornix_uri_cmd", Sync, cmd::resolve_vornix_uri},
    {"write_text_file_cmd", Sync, cmd::write_text_file},
    {"complete_dual_onboarding_cmd", Sync, cmd::complete_dual_onboarding},
    {"get_profile", Sync, cmd::get_profile},
    {"load_smart_crate_into_player_cmd", Sync, cmd::load_smart_crate_into_player},
    {"set_music_root", Sync, cmd::set_music_root},
    // audio engine
    {"get_oxe_exclusive_mode_cmd", Sync, cmd::get_oxe_exclusive_mode},
    {"get_oxe_status_cmd", Sync, cmd::get_oxe_status},
    {"get_oxe_stream_status_cmd", Sync, cmd::get_oxe_stream_status},
    {"get_playback_transport_cmd", Sync, cmd::get_playback_transport},
    {"list_oxe_devices_cmd", Sync, cmd::list_oxe_devices},
    {"oxe_crossfade_track_cmd", Sync, cmd::oxe_crossfade_track},
    {"oxe_play_track_cmd", Sync, cmd::oxe_play_track},
    {"oxe_seek_cmd", Sync, cmd::oxe_seek},
    {"oxe_set_gain_cmd", Sync, cmd::oxe_set_gain},
    {"oxe_stop_cmd", Sync, cmd::oxe_stop},
    {"playback_transport_pause_cmd", Sync, cmd::oxe_stop},
    {"playback_transport_seek_cmd", Sync, cmd::playback_transport_seek},
    {"save_oxe_output_device_cmd", Sync, cmd::save_oxe_output_device},
    {"set_oxe_dsp_preset_cmd", Sync, cmd::set_oxe_dsp_preset},
    {"set_oxe_exclusive_mode_cmd", Sync, cmd::set_oxe_exclusive_mode},
    {"set_oxe_spatial_cmd", Sync, cmd::set_oxe_spatial},
    {"start_oxe_stream_cmd", Sync, cmd::start_oxe_stream},
    {"stop_oxe_stream_cmd", Sync, cmd::stop_oxe_stream},
    {"switch_audio_device_cmd", Sync, cmd::switch_audio_device},
    // search, covers and playlist watching (configuration-backed)
    {"get_playlist_watch_scheduler_cmd", Sync, cmd::get_playlist_watch_scheduler},
    {"get_watched_playlists_cmd", Sync, cmd::get_watched_playlists},
    {"set_playlist_watch_scheduler_cmd", Sync, cmd::set_playlist_watch_scheduler},
    {"set_watched_playlists_cmd", Sync, cmd::set_watched_playlists},
    // download tooling and ingest queue (configuration-backed)
    {"get_ingest_rules_cmd", Sync, cmd::get_ingest_rules},
    {"set_ingest_rules_cmd", Sync, cmd::set_ingest_rules},
    // library: records
    {"add_track_to_playlist", Sync, cmd::add_track_to_playlist},
    {"create_playlist", Sync, cmd::create_playlist},
    {"delete_playlist", Sync, cmd::delete_playlist},
    {"get_pinned_albums", Sync, cmd::get_pinned_albums},
    {"get_pinned_tracks", Sync, cmd::get_pinned_tracks},
    {"get_playlist_tracks", Sync, cmd::get_playlist_tracks},
    {"get_playlists", Sync, cmd::get_playlists},
    {"get_track_audio_mime", Sync, cmd::get_track_audio_mime},
    {"is_album_pinned", Sync, cmd::is_album_pinned},
    {"read_track_audio", Sync, cmd::read_track_audio},
    {"record_play", Sync, cmd::record_play},
    {"remove_track_from_playlist", Sync, cmd::remove_track_from_playlist},
    {"reorder_playlist_tracks", Sync, cmd::reorder_playlist_tracks},
    {"reorder_section_tracks_cmd", Sync, cmd::reorder_section_tracks},
    {"save_playback_state", Sync, cmd::save_playback_state},
    {"section_has_manual_order_cmd", Sync, cmd::section_has_manual_order},
    {"start_listen_session", Sync, cmd::start_listen_session},
    {"toggle_pin", Sync, cmd::toggle_pin},
    {"toggle_pin_album", Sync, cmd::toggle_pin_album},
    {"update_listen_session", Sync, cmd::update_listen_session},
    // library: import
    {"import_audio_files_cmd", Async, cmd::import_audio_files},
    {"import_folder_cmd", Async, cmd::import_folder},
    {"scan_library_cmd", Async, cmd::scan_library},
    // library: health
    {"benchmark_library_cmd", Sync, cmd::benchmark_library},
    {"delete_track_cmd", Sync, cmd::delete_track},
    {"get_library_health", Sync, cmd::get_library_health},
    {"get_music_root", Sync, cmd::get_music_root},
    {"relink_library_root", Sync, cmd::relink_library_root},
    {"repair_library_cmd", Async, cmd::repair_library},
    {"seed_synthetic_library_cmd", Sync, cmd::seed_synthetic_library},
    {"verify_track_file_cmd", Sync, cmd::verify_track_file},
    {"vornix_check_db_cmd", Sync, cmd::vornix_check_db},
    // library: tags
    {"apply_organize_cmd", Sync, cmd::apply_organize},
    {"get_organize_template", Sync, cmd::get_organize_template},
    {"preview_organize_cmd", Sync, cmd::preview_organize},
    {"set_organize_template", Sync, cmd::set_organize_template},
    {"update_track_metadata", Async, cmd::update_track_metadata},
    // library: query
    {"get_album_summaries", Sync, cmd::get_album_summaries},
    {"get_artist_summaries", Sync, cmd::get_artist_summaries},
    {"get_playback_state", Sync, cmd::get_playback_state},
    {"get_recent_tracks", Sync, cmd::get_recent_tracks},
    {"get_recently_played_tracks", Sync, cmd::get_recently_played_tracks},
    {"get_track", Sync, cmd::get_track},
    {"get_track_count", Sync, cmd::get_track_count},
    {"get_tracks", Sync, cmd::get_tracks},
    {"get_tracks_by_album", Sync, cmd::get_tracks_by_album},
    {"get_tracks_by_artist", Sync, cmd::get_tracks_by_artist},
    {"get_tracks_by_ids", Sync, cmd::get_tracks_by_ids},
    {"get_tracks_page", Sync, cmd::get_tracks_page},
    {"search_tracks", Sync, cmd::search_tracks},
    {"search_tracks_page", Sync, cmd::search_tracks_page},
    // search
    {"global_search_bin_cmd", Sync, cmd::global_search_bin},
    {"global_search_cmd", Sync, cmd::global_search},
    // playlist_watch
    {"poll_all_watched_playlists_cmd", Async, cmd::poll_all_watched_playlists},
    {"poll_watched_playlist_cmd", Async, cmd::poll_watched_playlist},
    // metadata_clean
    {"batch_clean_metadata_cmd", Sync, cmd::batch_clean_metadata},
    // cover
    {"save_playlist_cover", Async, cmd::save_playlist_cover},
    {"save_track_cover", Async, cmd::save_track_cover},
    // music_id
    {"get_music_pipeline_metrics_cmd", Sync, cmd::get_music_pipeline_metrics},
    {"get_track_identity_cmd", Sync, cmd::get_track_identity},
    {"identify_song_cmd", Async, cmd::identify_song},
    {"mark_identity_incorrect_cmd", Sync, cmd::mark_identity_incorrect},
    {"scan_acoustic_metadata_cmd", Async, cmd::scan_acoustic_metadata},
    // library_intel (the scan and the archive run without holding the library lock for long: off the command thread)
    {"fpcalc_available_cmd", Sync, cmd::fpcalc_available},
    {"probe_track_acoustic_fingerprint_cmd", Async, cmd::probe_track_acoustic_fingerprint},
    {"scan_library_duplicates_cmd", Async, cmd::scan_library_duplicates},
    {"get_library_duplicates_cmd", Sync, cmd::get_library_duplicates},
    {"resolve_library_duplicate_cmd", Sync, cmd::resolve_library_duplicate},
    {"dismiss_library_duplicate_cmd", Sync, cmd::dismiss_library_duplicate},
    {"optimize_library_duplicates_cmd", Sync, cmd::optimize_library_duplicates},
    {"analyze_library_intel_cmd", Sync, cmd::analyze_library_intel},
    {"archive_stale_tracks_cmd", Async, cmd::archive_stale_tracks},
    // analysis
    {"analyze_track_cmd", Async, cmd::analyze_track},
    {"ensure_track_audio_quality_cmd", Sync, cmd::ensure_track_audio_quality},
    {"get_corrupt_tracks_cmd", Sync, cmd::get_corrupt_tracks},
    {"get_suspicious_tracks_cmd", Sync, cmd::get_suspicious_tracks},
    {"get_track_audio_quality_cmd", Sync, cmd::get_track_audio_quality},
    {"scan_library_loudness_cmd", Async, cmd::scan_library_loudness},
    {"scan_suspicious_audio_cmd", Async, cmd::scan_suspicious_audio},
    // ingest_queue
    {"cancel_ingest_job_cmd", Sync, cmd::cancel_ingest_job},
    {"check_link_metadata_cmd", Async, cmd::check_link_metadata},
    {"classify_link_cmd", Sync, cmd::classify_link},
    {"export_discoveries_cmd", Sync, cmd::export_discoveries},
    {"get_ingest_jobs", Sync, cmd::get_ingest_jobs},
    {"get_ingest_queue_state", Sync, cmd::get_ingest_queue_state},
    {"get_post_ingest_script_cmd", Sync, cmd::get_post_ingest_script},
    {"import_discoveries_cmd", Sync, cmd::import_discoveries},
    {"lookup_ingest_url_cmd", Sync, cmd::lookup_ingest_url},
    {"preview_library_audio_upgrade_cmd", Sync, cmd::preview_library_audio_upgrade},
    {"retry_ingest_job_cmd", Sync, cmd::retry_ingest_job},
    {"set_ingest_max_workers", Sync, cmd::set_ingest_max_workers},
    {"set_ingest_paused", Sync, cmd::set_ingest_paused},
    {"set_post_ingest_script_cmd", Sync, cmd::set_post_ingest_script},
    {"start_ingest", Async, cmd::start_ingest},
    {"start_library_audio_upgrade_cmd", Sync, cmd::start_library_audio_upgrade},
    {"verify_runtime_integrity_cmd", Sync, cmd::verify_runtime_integrity},
    // curator
    {"get_music_biography_cmd", Sync, cmd::get_music_biography},
    {"refresh_music_biography_cmd", Sync, cmd::refresh_music_biography},
    {"get_listen_aggregates", Sync, cmd::get_listen_aggregates},
    {"get_listen_stats", Sync, cmd::get_listen_stats},
    {"get_identity_stats", Sync, cmd::get_identity_stats},
    {"get_decay_feed_cmd", Sync, cmd::get_decay_feed},
    {"get_living_library_cmd", Sync, cmd::get_living_library},
    {"get_artist_living_stats_cmd", Sync, cmd::get_artist_living_stats},
    {"list_smart_crates_cmd", Sync, cmd::list_smart_crates},
    {"list_smart_crates_library_cmd", Sync, cmd::list_smart_crates_library},
    {"query_smart_crate_by_id_cmd", Sync, cmd::query_smart_crate_by_id},
    {"query_smart_crate_filter_cmd", Sync, cmd::query_smart_crate_filter},
    {"upsert_smart_crate_cmd", Sync, cmd::upsert_smart_crate},
    {"delete_smart_crate_cmd", Sync, cmd::delete_smart_crate},
    {"curate_from_prompt_cmd", Sync, cmd::curate_from_prompt},
    // lyrics
    {"get_track_lyrics", Sync, cmd::get_track_lyrics},
    {"fetch_track_lyrics", Async, cmd::fetch_track_lyrics},
    {"prefetch_track_lyrics_cmd", Sync, cmd::prefetch_track_lyrics},
    {"save_track_lyrics", Sync, cmd::save_track_lyrics},
    {"import_lrc_file", Sync, cmd::import_lrc_file},
    {"set_track_lyrics_offset_cmd", Sync, cmd::set_track_lyrics_offset},
    {"auto_correct_lyrics_offset_cmd", Sync, cmd::auto_correct_lyrics_offset},
    // brain
    {"accept_smart_crate_cmd", Sync, cmd::accept_smart_crate},
    {"bump_shuffle_affinity_cmd", Sync, cmd::bump_shuffle_affinity},
    {"emit_brain_event_cmd", Sync, cmd::emit_brain_event},
    {"get_crossfade_dj_duration_cmd", Sync, cmd::get_crossfade_dj_duration},
    {"get_listening_profile_cmd", Sync, cmd::get_listening_profile},
    {"get_shuffle_affinity_cmd", Sync, cmd::get_shuffle_affinity},
    {"get_similar_tracks_cmd", Sync, cmd::get_similar_tracks},
    {"import_shuffle_affinity_cmd", Sync, cmd::import_shuffle_affinity},
    {"list_suggested_smart_crates_cmd", Sync, cmd::list_suggested_smart_crates},
    {"register_brain_prefetch_tracks_cmd", Sync, cmd::register_brain_prefetch_tracks},
    {"run_auto_crates_pass_cmd", Sync, cmd::run_auto_crates_pass},
    // telemetry
    {"set_telemetry_enabled_cmd", Sync, cmd::set_telemetry_enabled},
    {"report_client_error", Sync, cmd::report_client_error},
    {"record_performance_heartbeat_cmd", Sync, cmd::record_performance_heartbeat},
    {"record_feature_usage_cmd", Sync, cmd::record_feature_usage},
    {"record_telemetry_insights_cmd", Sync, cmd::record_telemetry_insights},
    {"get_telemetry_status_cmd", Sync, cmd::get_telemetry_status},
    // blackbox
    {"get_pending_crash_report_cmd", Sync, cmd::get_pending_crash_report},
    {"submit_crash_report_cmd", Async, cmd::submit_crash_report},
    {"dismiss_crash_report_cmd", Sync, cmd::dismiss_crash_report},
    {"record_playback_autopsy_cmd", Sync, cmd::record_playback_autopsy_cmd},
    {"get_blackbox_log_path_cmd", Sync, cmd::get_blackbox_log_path},
    {"export_blackbox_log_cmd", Async, cmd::export_blackbox_log},
    {"get_crash_log_path", Sync, cmd::get_crash_log_path},
    {"get_crash_log_tail_cmd", Sync, cmd::get_crash_log_tail},
    {"submit_support_report_cmd", Async, cmd::submit_support_report},
    {"get_engine_health_cmd", Async, cmd::get_engine_health},
    {"export_diagnostic_zip_cmd", Async, cmd::export_diagnostic_zip},
    // vault
    {"get_vault_status_cmd", Sync, cmd::get_vault_status},
    {"update_vault_settings_cmd", Sync, cmd::update_vault_settings},
    {"set_vault_incognito_runtime_cmd", Sync, cmd::set_vault_incognito_runtime},
    {"touch_vault_activity_cmd", Sync, cmd::touch_vault_activity},
    {"verify_vault_pin_cmd", Sync, cmd::verify_vault_pin},
    {"setup_vault_pin_cmd", Sync, cmd::setup_vault_pin},
    {"remove_vault_pin_cmd", Sync, cmd::remove_vault_pin},
    {"lock_vault_cmd", Sync, cmd::lock_vault},
    {"set_vault_private_targets_cmd", Sync, cmd::set_vault_private_targets},
    {"set_secure_folders_cmd", Sync, cmd::set_secure_folders},
    {"get_secure_folders_summary_cmd", Sync, cmd::get_secure_folders_summary},
    {"set_vault_encryption_cmd", Sync, cmd::set_vault_encryption},
    {"encrypt_vault_library_cmd", Sync, cmd::encrypt_vault_library},
    {"decrypt_vault_library_cmd", Sync, cmd::decrypt_vault_library},
    {"get_vault_encryption_status_cmd", Sync, cmd::get_vault_encryption_status},
    {"track_requires_decrypted_read", Sync, cmd::track_requires_decrypted_read},
    // backup
    {"export_v_backup_cmd", Async, cmd::export_v_backup},
    {"restore_v_backup_cmd", Async, cmd::restore_v_backup},
    {"export_crate_cmd", Sync, cmd::export_crate},
    {"preview_import_crate_cmd", Sync, cmd::preview_import_crate},
    {"import_crate_cmd", Sync, cmd::import_crate},
    {"approve_share_request_cmd", Sync, cmd::approve_share_request},
    {"decline_share_request_cmd", Sync, cmd::decline_share_request},
    // updates
    {"check_updates_cmd", Async, cmd::check_updates},
    {"get_update_download_plan_cmd", Sync, cmd::get_update_download_plan},
    {"download_update_cmd", Async, cmd::download_update},
    {"cancel_update_download_cmd", Sync, cmd::cancel_update_download},
    {"restart_app_cmd", Sync, cmd::restart_app},
    {"commit_pending_update_cmd", Sync, cmd::commit_pending_update},
    {"create_pre_update_backup_cmd", Sync, cmd::create_pre_update_backup},
    {"list_update_backups_cmd", Sync, cmd::list_update_backups},
    {"rollback_update_cmd", Sync, cmd::rollback_update},
    {"get_update_health_cmd", Sync, cmd::get_update_health},
    {"get_update_recovery_cmd", Sync, cmd::get_update_recovery},
    {"should_show_changelog_cmd", Sync, cmd::should_show_changelog},
    {"dismiss_changelog_cmd", Sync, cmd::dismiss_changelog},
    {"acknowledge_version_run_cmd", Sync, cmd::acknowledge_version_run},
    {"set_update_channel_cmd", Sync, cmd::set_update_channel},
    {"set_restart_on_quit_cmd", Sync, cmd::set_restart_on_quit},
    // identity
    {"bump_identity_change_counter_cmd", Sync, cmd::bump_identity_change_counter},
    {"ensure_vornix_identity_cmd", Sync, cmd::ensure_vornix_identity},
    {"export_vornix_account_cmd", Sync, cmd::export_vornix_account},
    {"get_vornix_identity_cmd", Sync, cmd::get_vornix_identity},
    {"import_vornix_account_cmd", Sync, cmd::import_vornix_account},
    {"reset_identity_export_password_cmd", Sync, cmd::reset_identity_export_password},
    {"run_identity_auto_backup_cmd", Sync, cmd::run_identity_auto_backup},
    {"setup_identity_export_encryption_cmd", Sync, cmd::setup_identity_export_encryption},
    {"verify_identity_recovery_key_cmd", Sync, cmd::verify_identity_recovery_key},
    // identity sync
    {"start_identity_sync_server_cmd", Sync, cmd::start_identity_sync_server},
    {"stop_identity_sync_server_cmd", Sync, cmd::stop_identity_sync_server},
    {"generate_identity_pairing_cmd", Sync, cmd::generate_identity_pairing},
    {"accept_identity_pairing_cmd", Async, cmd::accept_identity_pairing},
    {"discover_identity_peers_cmd", Async, cmd::discover_identity_peers},
    {"set_identity_sync_config_cmd", Sync, cmd::set_identity_sync_config},
    {"get_identity_sync_status_cmd", Sync, cmd::get_identity_sync_status},
    {"poll_identity_sync_folder_cmd", Sync, cmd::poll_identity_sync_folder},
    // thumbbar and discord presence
    {"init_thumbbar_cmd", Sync, cmd::init_thumbbar},
    {"update_thumbbar_cmd", Sync, cmd::update_thumbbar},
    {"update_discord_presence_cmd", Sync, cmd::update_discord_presence},
    {"clear_discord_presence_cmd", Sync, cmd::clear_discord_presence},
    {"publish_discord_presence_cmd", Sync, cmd::publish_discord_presence},
});

// Names are 9 to 36 bytes of lower-case ASCII letters, digits and underscores, never 35, and unique.
constexpr bool valid_name(std::string_view n) {
  // Together the three tests admit lengths 9 to 34, and 36. get_track, with 9 bytes, sits on the
  // lower bound and setup_identity_export_encryption_cmd, with 36, on the upper one. A 35-byte
  // name lies inside both bounds and is stopped by the last test alone, so a new command that
  // comes out at that length has to be worded differently. An empty name fails the first test and
  // never reaches the loop. The sizes are bytes, which equal characters for an accepted name
  // because the loop lets only ASCII through.
  if (n.size() < 9 || n.size() > 36 || n.size() == 35) return false;
  // No position has a rule of its own: a digit or an underscore may stand anywhere, as the 2 does
  // in get_e2e_config_cmd. The first byte outside the permitted set ends the check, so the order
  // of the bytes has no effect on the result.
  for (char c : n) {
    // Capitals, spaces, hyphens, dots and slashes all fail. So does the colon, which keeps this
    // table apart from the plug-in group keys: is_application_command tells the two kinds by the
    // prefix plugin:, and no name accepted here can begin with it. The underscore needs its own
    // test because in ASCII it lies between the capitals and the small letters, outside both
    // ranges. A byte of a multi-byte UTF-8 character fails whether char is signed or not, being
    // either negative, and so below '0', or above 'z'.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  // Reached once the length fits and no byte was refused. This speaks for the one name only;
  // whether another row already uses it needs the rest of the table and is left to valid_table.
  return true;
}

// Judges the table by its names alone, first the form of each and then its difference from the
// others. It stops at the first row that breaks a rule, so after one name is corrected the next
// build may still fail on another. Being constexpr, it can be called by the assertion below, and
// the running program spends no time on it. The kind is not judged: changing Sync to Async in a
// row compiles without complaint, so that choice rests with whoever edits the row.
constexpr bool valid_table() {
  // Row i is the earlier row of each pair. Its form is checked before it is compared with the rows
  // after it, so in a valid table each name has its form checked exactly once. That includes the
  // last row, which has no later row to be compared with and would be missed if the form check
  // stood in the inner loop on row i.
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    // Handlers are named functions, never null; comparing their addresses is not a constant
    // expression under the sanitizers.
    if (!valid_name(kCommands[i].name)) return false;
    // Starting at i would compare a row with itself and reject every table; starting at 0 would do
    // that too and visit each pair twice. With four rows the pairs are 0-1, 0-2, 0-3, 1-2, 1-3 and
    // 2-3, which is n(n-1)/2 = 6 for n = 4. The work thus grows with the square of the table:
    // doubling the rows makes about four times the comparisons. Compilers limit the steps of one
    // constant expression, so a far larger table could reach that limit and stop the build though
    // its names are in order.
    for (std::size_t j = i + 1; j < kCommands.size(); ++j) {
      // Whole names are compared, so get_track, get_tracks and get_tracks_page can stand side by
      // side although each begins with the one before. If two rows shared a name, the handler that
      // runs would depend on how the table is searched. Kind and handler play no part: an exact
      // copy of a row is refused just like a second handler under a used name. Since the rows are
      // not sorted, equal names could stand in distant groups, and comparing neighbours alone
      // would not find them.
      if (kCommands[i].name == kCommands[j].name) return false;
    }
  }
  // Here every name is well formed and no two are equal. The order of the rows has no influence on
  // this result, so a row may move to another group, or a group to another place, without
  // upsetting the check.
  return true;
}
// Makes the naming rules a condition of the build, so code that reads the table can count on them
// without testing at run time. A row named ping would fail here for its 4 bytes, and a second row
// named get_track for the repeated name. The message is the same for each cause and does not name
// the row, so look first at the rows added or renamed last. The assertion has to stay below
// kCommands and valid_table, because a constant expression can only use what is already defined.
static_assert(valid_table(), "command names must be unique and well-formed");

}  // namespace

// Gives other files their view of the table, which itself sits in an unnamed namespace. Nothing is
// copied: the array has static storage, so the span stays valid for the whole run, and its entries
// are const. As the array is initialized at compile time, initializers of static objects elsewhere
// may read it too. Rows stand by subject, not by name: get_harmonic_neighbors_cmd comes before
// accept_profile_eula_cmd, so a binary search on this span would miss names. A lookup must also
// compare the full name, because get_track is the beginning of get_track_count.
std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace vornix
