#pragma once
// Every handler of the command table, grouped by the subsystem whose work it does.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/backup/backup.hpp"
#include "vornix/commands/dispatcher.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/profiles/switch.hpp"

namespace vornix {

// ---- process-wide wiring of the shell (installed by the entry point) --------------------------------------
[[nodiscard]] std::shared_ptr<Application> command_application();
[[nodiscard]] ExitRequester command_exit_requester();

// Whether a cover file may be shown to other programs (the media controls): when the page may show it.
[[nodiscard]] bool page_may_show_cover(const std::filesystem::path& path);

// The stored wallpaper as a front-end reference ("vornix://data/…"), or nothing.
[[nodiscard]] std::optional<std::string> resolve_wallpaper_path(AppState& state, std::string_view stored);
// A wallpaper value the page asks to keep: refused (kProtectedReadText) when it names a file the page may not view,
// as page_view_value judges it and as the configuration would find it.
[[nodiscard]] std::expected<void, std::string> page_wallpaper_value(AppState& state, std::string_view value);
// A palette entry the page sends: a CSS colour, "#" and 3, 4, 6 or 8 hex digits, or rgb(…), rgba(…), hsl(…),
// hsla(…) of numbers. Nothing else is stored, as the page puts these texts into its styles.
[[nodiscard]] bool is_colour_text(std::string_view text);
// "IPC: {key}: color no válido"
[[nodiscard]] std::string invalid_colour_text(std::string_view key);

namespace cmd {

// application shell
void get_app_build_info(Invocation&);
void get_e2e_config(Invocation&);
void get_app_launch_mode(Invocation&);
void get_start_notices(Invocation&);
void get_startup_integrity(Invocation&);
void exit_app(Invocation&);
void clear_update_safe_mode(Invocation&);
void update_tray_now_playing(Invocation&);
void set_tray_enabled(Invocation&);
void get_app_preferences(Invocation&);
void save_app_preferences(Invocation&);
void read_text_file(Invocation&);
void resolve_vornix_uri(Invocation&);
void write_text_file(Invocation&);
void get_profile(Invocation&);
void set_music_root(Invocation&);
void complete_dual_onboarding(Invocation&);
void load_smart_crate_into_player(Invocation&);

// foundation and catalogue
void begin_runtime_session(Invocation&);
void dismiss_crash_recovery(Invocation&);
void export_flight_recorder(Invocation&);
void get_crash_recovery(Invocation&);
void get_hardware_profile(Invocation&);
void get_system_resources(Invocation&);
void get_top_processes(Invocation&);
void get_vornix_health(Invocation&);
void increment_library_scan(Invocation&);
void init_runtime(Invocation&);
void mark_clean_shutdown(Invocation&);
void record_health_sample(Invocation&);
void save_session_snapshot(Invocation&);
void get_harmonic_neighbors(Invocation&);

// configuration commands of playlist watching and ingest
void get_playlist_watch_scheduler(Invocation&);
void get_watched_playlists(Invocation&);
void set_playlist_watch_scheduler(Invocation&);
void set_watched_playlists(Invocation&);
void get_ingest_rules(Invocation&);
void set_ingest_rules(Invocation&);

// profiles
void accept_profile_eula(Invocation&);
void activate_dual_profile(Invocation&);
void bridge_playlist_to_profile(Invocation&);
void bridge_track_to_profile(Invocation&);
void create_dual_profile(Invocation&);
void create_guest_profile(Invocation&);
void create_profile(Invocation&);
void delete_dual_profile(Invocation&);
void disable_dual_profiles(Invocation&);
void dismiss_ghost_recovery(Invocation&);
void enable_dual_profiles(Invocation&);
void get_dual_onboarding_state(Invocation&);
void get_dual_state(Invocation&);
void get_profile_eula_status(Invocation&);
void get_profile_vault_gate(Invocation&);
void get_profiles_health(Invocation&);
void return_to_identity_gate(Invocation&);
void run_profile_maintenance(Invocation&);
void save_profile_avatar(Invocation&);
void save_profile_banner(Invocation&);
void sync_global_eula_acceptance(Invocation&);
void update_profile(Invocation&);

// audio engine
void get_oxe_exclusive_mode(Invocation&);
void get_oxe_status(Invocation&);
void get_oxe_stream_status(Invocation&);
void get_playback_transport(Invocation&);
void list_oxe_devices(Invocation&);
void oxe_crossfade_track(Invocation&);
void oxe_queue_next_track(Invocation&);
void oxe_play_track(Invocation&);
void oxe_seek(Invocation&);
void oxe_set_gain(Invocation&);
void oxe_set_sound_profile(Invocation&);
void oxe_stop(Invocation&);  // also playback_transport_pause_cmd
void playback_transport_seek(Invocation&);
void save_oxe_output_device(Invocation&);
void set_oxe_dsp_preset(Invocation&);
void set_oxe_exclusive_mode(Invocation&);
void set_oxe_spatial(Invocation&);
void start_oxe_stream(Invocation&);
void stop_oxe_stream(Invocation&);
void switch_audio_device(Invocation&);

// library: records
void add_track_to_playlist(Invocation&);
void create_playlist(Invocation&);
void delete_playlist(Invocation&);
void get_pinned_albums(Invocation&);
void get_pinned_tracks(Invocation&);
void get_playlist_tracks(Invocation&);
void get_playlists(Invocation&);
void get_track_audio_mime(Invocation&);
void is_album_pinned(Invocation&);
void read_track_audio(Invocation&);
void record_play(Invocation&);
void remove_track_from_playlist(Invocation&);
void reorder_playlist_tracks(Invocation&);
void reorder_section_tracks(Invocation&);
void save_playback_state(Invocation&);
void section_has_manual_order(Invocation&);
void start_listen_session(Invocation&);
void toggle_pin(Invocation&);
void toggle_pin_album(Invocation&);
void update_listen_session(Invocation&);
// library: import
void import_audio_files(Invocation&);
void import_folder(Invocation&);
void scan_library(Invocation&);
void take_opened_files(Invocation&);
// library: health
void benchmark_library(Invocation&);
void delete_track(Invocation&);
void get_library_health(Invocation&);
void get_music_root(Invocation&);
void relink_library_root(Invocation&);
void repair_library(Invocation&); // async
void seed_synthetic_library(Invocation&);
void verify_track_file(Invocation&);
void vornix_check_db(Invocation&);
// library: tags
void apply_organize(Invocation&);
void get_organize_template(Invocation&);
void preview_organize(Invocation&);
void set_organize_template(Invocation&);
void update_track_metadata(Invocation&);
// library: query
void get_album_summaries(Invocation&);
void get_artist_summaries(Invocation&);
void get_playback_state(Invocation&);
void get_recent_tracks(Invocation&);
void get_recently_played_tracks(Invocation&);
void get_track(Invocation&);
void get_track_count(Invocation&);
void get_tracks(Invocation&);
void get_tracks_by_album(Invocation&);
void get_tracks_by_artist(Invocation&);
void get_tracks_by_ids(Invocation&);
void get_tracks_page(Invocation&);
void search_tracks(Invocation&);
void search_tracks_page(Invocation&);
// At the start: the search memo of the library is read on the async runtime, beside the library, so that the
// first search neither reads it nor waits for it.
void start_search_memo_warm_up(const std::shared_ptr<AppState>& state);
// cover
void save_playlist_cover(Invocation&); // async
void save_track_cover(Invocation&);    // async
// The engine status report's reader of the in-memory caches' figures (page, artist, cover and profile caches).
void install_cache_figures_source();

// search
void global_search(Invocation&);
void global_search_bin(Invocation&);
// playlist_watch
void poll_all_watched_playlists(Invocation&);
void poll_watched_playlist(Invocation&);

// metadata_clean
void batch_clean_metadata(Invocation&);

// music_id
void get_music_pipeline_metrics(Invocation&);
void get_track_identity(Invocation&);
void identify_song(Invocation&); // async
void mark_identity_incorrect(Invocation&);
void scan_acoustic_metadata(Invocation&); // async
// What the governor reads to tell whether audio plays: the engine's state and the page's player.
void install_audio_playing_sources(const std::shared_ptr<Application>& app);
// library_intel
void fpcalc_available(Invocation&);
void probe_track_acoustic_fingerprint(Invocation&);
void scan_library_duplicates(Invocation&);
void get_library_duplicates(Invocation&);
void resolve_library_duplicate(Invocation&);
void dismiss_library_duplicate(Invocation&);
void optimize_library_duplicates(Invocation&);
void analyze_library_intel(Invocation&);
void archive_stale_tracks(Invocation&);
// analysis
void analyze_track(Invocation&); // async
void ensure_track_audio_quality(Invocation&);
void get_corrupt_tracks(Invocation&);
void get_suspicious_tracks(Invocation&);
void get_track_audio_quality(Invocation&);
void scan_library_loudness(Invocation&); // async
void scan_suspicious_audio(Invocation&); // async
// ingest_queue
void cancel_ingest_job(Invocation&);
void check_link_metadata(Invocation&); // async
void classify_link(Invocation&);
void export_discoveries(Invocation&);
void get_ingest_jobs(Invocation&);
void get_ingest_queue_state(Invocation&);
void get_post_ingest_script(Invocation&);
void import_discoveries(Invocation&);
void lookup_ingest_url(Invocation&);
void preview_library_audio_upgrade(Invocation&);
void retry_ingest_job(Invocation&);
void set_ingest_max_workers(Invocation&);
void set_ingest_paused(Invocation&);
void set_post_ingest_script(Invocation&);
void start_ingest(Invocation&); // async
void start_library_audio_upgrade(Invocation&);
void verify_runtime_integrity(Invocation&);
// brain
void accept_smart_crate(Invocation&);
void bump_shuffle_affinity(Invocation&);
void emit_brain_event(Invocation&);
void get_crossfade_dj_duration(Invocation&);
void get_listening_profile(Invocation&);
void get_shuffle_affinity(Invocation&);
void get_similar_tracks(Invocation&);
void import_shuffle_affinity(Invocation&);
void list_suggested_smart_crates(Invocation&);
void register_brain_prefetch_tracks(Invocation&);
void run_auto_crates_pass(Invocation&);

// curator
void get_music_biography(Invocation&);
void refresh_music_biography(Invocation&);
void get_listen_aggregates(Invocation&);
void get_listen_stats(Invocation&);
void get_identity_stats(Invocation&);
void get_decay_feed(Invocation&);
void get_living_library(Invocation&);
void get_artist_living_stats(Invocation&);
void list_smart_crates(Invocation&);
void list_smart_crates_library(Invocation&);
void query_smart_crate_by_id(Invocation&);
void query_smart_crate_filter(Invocation&);
void upsert_smart_crate(Invocation&);
void delete_smart_crate(Invocation&);
void curate_from_prompt(Invocation&);
// lyrics
void get_track_lyrics(Invocation&);
void fetch_track_lyrics(Invocation&); // async
void prefetch_track_lyrics(Invocation&);
void save_track_lyrics(Invocation&);
void import_lrc_file(Invocation&);
void set_track_lyrics_offset(Invocation&);
void auto_correct_lyrics_offset(Invocation&);
// The lyrics tasks' runtime and the music idle thread's set-up step.
void install_lyrics_workers();
// telemetry
void set_telemetry_enabled(Invocation&);
void report_client_error(Invocation&);
void record_performance_heartbeat(Invocation&);
void record_feature_usage(Invocation&);
void record_telemetry_insights(Invocation&);
void get_telemetry_status(Invocation&);
// The panic hook's and telemetry's set-up steps and the shutdown save.
void install_telemetry_workers();
// blackbox
void get_pending_crash_report(Invocation&);
void submit_crash_report(Invocation&); // async
void dismiss_crash_report(Invocation&);
void record_playback_autopsy_cmd(Invocation&);
void get_blackbox_log_path(Invocation&);
void export_blackbox_log(Invocation&); // async
void get_crash_log_path(Invocation&);
void get_crash_log_tail(Invocation&);
void submit_support_report(Invocation&); // async
void get_engine_health(Invocation&);     // async
void export_diagnostic_zip(Invocation&); // async

// vault
void get_vault_status(Invocation&);
void update_vault_settings(Invocation&);
void set_vault_incognito_runtime(Invocation&);
void touch_vault_activity(Invocation&);
void verify_vault_pin(Invocation&);
void setup_vault_pin(Invocation&);
void remove_vault_pin(Invocation&);
void lock_vault(Invocation&);
void accept_recovered_vault(Invocation&);
void set_vault_private_targets(Invocation&);
void set_secure_folders(Invocation&);
void get_secure_folders_summary(Invocation&);
void set_vault_encryption(Invocation&);
void encrypt_vault_library(Invocation&);
void decrypt_vault_library(Invocation&);
void get_vault_encryption_status(Invocation&);
void track_requires_decrypted_read(Invocation&);
// The live vault as the profile switch reaches it (empty without one).
[[nodiscard]] VaultPort vault_port(const std::shared_ptr<AppState>& state);
// The vault's set-up steps, its folder-summary worker and the listings' filter source.
void install_vault_workers();
// The registry's pin_required follows the active profile's vault; a failure is not the caller's.
void refresh_profile_pin_required(AppState& state);
// backup
// Restores an archive into a data folder of the running program: the live vault's key material kept while files
// are sealed, and what the program holds of that folder read again afterwards.
[[nodiscard]] Result<RestoreResult> restore_into_running_app(AppState& state, const std::filesystem::path& dir,
                                                             const std::filesystem::path& archive);
// The start-up sweep of what killed restores and exports left.
void install_backup_workers();
void export_v_backup(Invocation&);  // async
void restore_v_backup(Invocation&); // async
void export_crate(Invocation&);
void preview_import_crate(Invocation&);
void import_crate(Invocation&);
void approve_share_request(Invocation&);
void decline_share_request(Invocation&);
// A file the user named for a command to take in, or (`for_save`) to write out: page_path with Open or Save, so
// only what the user picked in the open or save dialog.
[[nodiscard]] Result<std::filesystem::path> resolve_user_file(AppState& state, std::string_view text, bool for_save);
// VAULT_LOCKED while a PIN is set and the vault is locked; nothing without a vault.
[[nodiscard]] Status require_unlocked_vault(AppState& state);
// The vault's answers for share requests.
void install_share_workers();

// updates
void check_updates(Invocation&);
void get_update_download_plan(Invocation&);
void download_update(Invocation&);
void cancel_update_download(Invocation&);
void restart_app(Invocation&);
void commit_pending_update(Invocation&);
void create_pre_update_backup(Invocation&);
void list_update_backups(Invocation&);
void rollback_update(Invocation&);
void get_update_health(Invocation&);
void get_update_recovery(Invocation&);
void should_show_changelog(Invocation&);
void dismiss_changelog(Invocation&);
void acknowledge_version_run(Invocation&);
void set_update_channel(Invocation&);
void set_restart_on_quit(Invocation&);
void install_update_workers();

// identity
void bump_identity_change_counter(Invocation&);
void ensure_vornix_identity(Invocation&);
void export_vornix_account(Invocation&);
void get_vornix_identity(Invocation&);
void import_vornix_account(Invocation&);
void reset_identity_export_password(Invocation&);
void run_identity_auto_backup(Invocation&);
void setup_identity_export_encryption(Invocation&);
void verify_identity_recovery_key(Invocation&);
// The ingest job's change mark.
void install_identity_workers();

// identity sync
void start_identity_sync_server(Invocation&);
void stop_identity_sync_server(Invocation&);
void generate_identity_pairing(Invocation&);
void accept_identity_pairing(Invocation&);
void discover_identity_peers(Invocation&);
void set_identity_sync_config(Invocation&);
void get_identity_sync_status(Invocation&);
void poll_identity_sync_folder(Invocation&);
// The LAN server's state at set-up and its stop at shutdown.
void install_identity_sync_workers();
// party
void party_publish_state(Invocation&);
void start_party_server(Invocation&);
void stop_party_server(Invocation&);
void get_party_info(Invocation&);
void publish_party_sync(Invocation&);
void set_party_sync_mode(Invocation&);
void get_party_sync_packet(Invocation&);
void party_encrypt_frame(Invocation&);
void party_decrypt_frame(Invocation&);
void get_party_token(Invocation&);
void regenerate_party_token(Invocation&);
void get_party_pairing_pin(Invocation&);
void regenerate_party_pairing_pin(Invocation&);
void get_party_pin_status(Invocation&);
void get_party_password(Invocation&);
void set_party_password(Invocation&);
// The watchdog at set-up, the server's stop at shutdown.
void install_party_workers();

// optimizer
void reload_optimizer_rules(Invocation&);
void set_frame_budget_stress(Invocation&);
void trigger_main_thread_recovery(Invocation&);
void get_optimizer_state(Invocation&);
void set_audio_playback_active(Invocation&);
void get_scheduler_snapshot(Invocation&);
void touch_user_activity(Invocation&);
void get_foreground_process(Invocation&);
void get_track_precompute(Invocation&);
void save_track_precompute(Invocation&);
void ensure_track_audio_precompute(Invocation&);
// The governor's hooks and the optimizer, foreground-watcher and governor set-up steps.
void install_optimizer_workers();
// Ends the foreground and GameMode watchers (the exit): the GameMode thread is joined here.
void stop_optimizer_watchers();
// themes and wallpaper
void save_theme_config(Invocation&);
void install_theme_from_url(Invocation&);
void save_wallpaper(Invocation&);
void activate_wallpaper(Invocation&);
void clear_wallpaper(Invocation&);
void remove_wallpaper_history(Invocation&);
void get_wallpaper_history(Invocation&);
void get_wallpaper_path(Invocation&);
void fetch_wallpaper_image(Invocation&);
void remove_background(Invocation&);
// mobile
void get_party_audit_log(Invocation&);
void create_mesh_session(Invocation&);
void join_mesh_session(Invocation&);
void get_mesh_session(Invocation&);
void end_mesh_session(Invocation&);
void discover_party_hosts(Invocation&);
void get_party_network_info(Invocation&);
void get_party_remote_clients(Invocation&);
void resolve_party_track(Invocation&);
// The mobile routes and the audit sink handed to the party server.
void install_mobile_workers();

// sentinel
void get_sentinel_status(Invocation&);
void ensure_sentinel_started(Invocation&);
void sentinel_set_watch_roots(Invocation&);
void run_semantic_backfill(Invocation&);
// zuraziv
void touch_playback_activity(Invocation&);
// The supervisor in the background group; the sentinel's boot check, pass and set-up history repair.
void install_zuraziv_workers();

// media controls
void init_thumbbar(Invocation&);
void update_thumbbar(Invocation&);

// discord presence
void update_discord_presence(Invocation&);
void clear_discord_presence(Invocation&);
void publish_discord_presence(Invocation&);
// The presence worker with its listeners and "presence off" at shutdown; the media buttons' listeners.
void install_desktop_workers();

// window and opener groups (answered by the window's registered host)
void window_query(Invocation& in);
void opener_open_url(Invocation& in);
void opener_reveal_item_in_dir(Invocation& in);

}  // namespace cmd
}  // namespace vornix
