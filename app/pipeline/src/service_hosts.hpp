#pragma once

// The host names of the outside services, as the link operations test them (plain, case-sensitive
// texts on lower-cased hosts).

#include <string_view>

namespace vornix::hosts {

inline constexpr std::string_view kYoutubeDomain = "youtube.com";
inline constexpr std::string_view kYoutubeShortHost = "youtu.be";
inline constexpr std::string_view kYoutubeMainHost = "www.youtube.com";
inline constexpr std::string_view kYoutubeMusicHost = "music.youtube.com";
inline constexpr std::string_view kYoutubeNoCookieDomain = "youtube-nocookie.com";
inline constexpr std::string_view kTiktokDomain = "tiktok.com";
inline constexpr std::string_view kTiktokMainHost = "www.tiktok.com";
inline constexpr std::string_view kSoundcloudDomain = "soundcloud.com";
inline constexpr std::string_view kBandcampDomain = "bandcamp.com";
inline constexpr std::string_view kSpotifyDomain = "spotify.com";
inline constexpr std::string_view kAppleDomain = "apple.com";
inline constexpr std::string_view kDeezerDomain = "deezer.com";
inline constexpr std::string_view kInstagramDomain = "instagram.com";
inline constexpr std::string_view kTwitterDomain = "twitter.com";
inline constexpr std::string_view kXHost = "x.com";

} // namespace vornix::hosts
