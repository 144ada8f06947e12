// The built-in index of settings pages and quick commands that the global search offers beside tracks.

#include "vornix/search/static_index.hpp"

namespace vornix {

// The text is one JSON object with two lists. read_static_index turns it into entries, settings
// first and then commands, and that order matters: an entry's position is the number stored in the
// trie, and entries with equal scores are offered in this order. A setting names its "section" and
// a command has none, which is how the search tells the two groups apart later. Labels and hints
// of both languages are indexed whatever language the query is in, so "equalizer" finds "eq" for a
// Spanish user too, at 900 by its word.
std::string_view builtin_index_text() {
  // The delimiter "json" lets quotes and parentheses stand unescaped inside the literal; only the
  // closing parenthesis followed by json and a quote ends it. Ids and keywords enter the trie
  // whole, not split at spaces: "bit perfect" is reached there by "bit", while "perfect" only
  // finds it as a substring. Accents count as written. The query "maximo" reaches setVolume100
  // through the unaccented keyword "volumen maximo" as a substring (820), and "máximo" reaches it
  // as a word of the Spanish label (900).
  static constexpr std::string_view text = R"json(
{
  "settings": [
    {"id": "free-space", "section": "engine", "labelEs": "Liberar espacio", "labelEn": "Free up space", "hintEs": "Sistema y rendimiento → Vaciar caché", "hintEn": "System & Performance → Clear cache", "keywords": ["liberar", "espacio", "cache", "storage", "free"]},
    {"id": "max-quality", "section": "ingestion", "labelEs": "Optimizar calidad", "labelEn": "Optimize quality", "hintEs": "Ingesta → Calidad máxima FLAC", "hintEn": "Ingestion → Max quality FLAC", "keywords": ["optimizar", "calidad", "flac", "lossless", "quality"]},
    {"id": "workers", "section": "engine", "labelEs": "Workers de ingesta", "labelEn": "Ingest workers", "hintEs": "Sistema → Descargas en paralelo", "hintEn": "System → Parallel downloads", "keywords": ["workers", "paralelo", "descargas", "ingesta"]},
    {"id": "party", "section": "connectivity", "labelEs": "Vornix Link", "labelEn": "Vornix Link", "hintEs": "Conectividad → Control remoto", "hintEn": "Connectivity → Remote control", "keywords": ["party", "remoto", "control", "http", "lan", "link"]},
    {"id": "vault", "section": "sovereignty", "labelEs": "Vornix Vault", "labelEn": "Vornix Vault", "hintEs": "Soberanía → Vault y auditoría", "hintEn": "Sovereignty → Vault & audit", "keywords": ["vault", "pin", "privado", "cifrado", "seguridad"]},
    {"id": "support", "section": "support", "labelEs": "Reportar problema", "labelEn": "Report an issue", "hintEs": "Soporte → Enviar informe", "hintEn": "Support → Send report", "keywords": ["soporte", "support", "bug", "ayuda", "legal"]},
    {"id": "update", "section": "update", "labelEs": "Vornix Update", "labelEn": "Vornix Update", "hintEs": "Actualizaciones → Buscar versión", "hintEn": "Updates → Check version", "keywords": ["actualización", "update", "versión", "beta", "stable"]},
    {"id": "monitor", "section": "engine", "labelEs": "Salud del motor", "labelEn": "Engine health", "hintEs": "Sistema → Monitor dev", "hintEn": "System → Dev monitor", "keywords": ["diagnóstico", "monitor", "cpu", "ram", "motor"]},
    {"id": "eq", "section": "fidelity", "labelEs": "Ecualizador", "labelEn": "Equalizer", "hintEs": "Audiófilo → EQ", "hintEn": "Audiophile → EQ", "keywords": ["ecualizador", "eq", "bass", "vocal", "flat"]},
    {"id": "language", "section": "general", "labelEs": "Idioma", "labelEn": "Language", "hintEs": "General → Idioma", "hintEn": "General → Language", "keywords": ["idioma", "language", "español", "english"]},
    {"id": "health", "section": "engine", "labelEs": "Salud del sistema", "labelEn": "System health", "hintEs": "Sistema → Telemetría", "hintEn": "System → Telemetry", "keywords": ["salud", "health", "métricas", "cpu", "ram"]},
    {"id": "optimize", "section": "engine", "labelEs": "Vornix Optimize", "labelEn": "Vornix Optimize", "hintEs": "Sistema → Optimize", "hintEn": "System → Optimize", "keywords": ["optimize", "optimizar", "rendimiento", "performance"]},
    {"id": "wallpaper", "section": "visual", "labelEs": "Fondo del inicio", "labelEn": "Home wallpaper", "hintEs": "Visual → Wallpaper", "hintEn": "Visual → Wallpaper", "keywords": ["fondo", "wallpaper", "gif", "video", "background"]},
    {"id": "game-mode", "section": "engine", "labelEs": "Vornix Dynamic Mode", "labelEn": "Vornix Dynamic Mode", "hintEs": "Sistema → Modo juego", "hintEn": "System → Game mode", "keywords": ["juego", "game", "gaming", "dynamic"]},
    {"id": "focus", "section": "productivity", "labelEs": "Modo enfoque", "labelEn": "Focus mode", "hintEs": "Productividad → Pomodoro", "hintEn": "Productivity → Pomodoro", "keywords": ["pomodoro", "focus", "concentración", "estudio"]},
    {"id": "scenarios", "section": "scenarios", "labelEs": "Escenarios de escucha", "labelEn": "Listening scenarios", "hintEs": "Escenarios → Presets", "hintEn": "Scenarios → Presets", "keywords": ["escenario", "viaje", "estudio", "preset"]},
    {"id": "nav-general", "section": "general", "labelEs": "General", "labelEn": "General", "hintEs": "Sección de ajustes", "hintEn": "Settings section", "keywords": ["general", "perfil", "profile"]},
    {"id": "nav-visual", "section": "visual", "labelEs": "Visual", "labelEn": "Visual", "hintEs": "Sección de ajustes", "hintEn": "Settings section", "keywords": ["visual", "tema", "theme", "apariencia"]},
    {"id": "nav-playback", "section": "playback", "labelEs": "Reproducción", "labelEn": "Playback", "hintEs": "Sección de ajustes", "hintEn": "Settings section", "keywords": ["reproducción", "playback", "crossfade", "cola"]},
    {"id": "nav-engine", "section": "engine", "labelEs": "Sistema y rendimiento", "labelEn": "System & Performance", "hintEs": "Sección de ajustes", "hintEn": "Settings section", "keywords": ["sistema", "engine", "rendimiento", "performance"]},
    {"id": "nav-fidelity", "section": "fidelity", "labelEs": "Audiófilo", "labelEn": "Audiophile", "hintEs": "Sección de ajustes", "hintEn": "Settings section", "keywords": ["audiófilo", "fidelity", "audio", "bit perfect"]},
    {"id": "nav-connectivity", "section": "connectivity", "labelEs": "Conectividad", "labelEn": "Connectivity", "hintEs": "Sección de ajustes", "hintEn": "Settings section", "keywords": ["conectividad", "connectivity", "red", "party"]},
    {"id": "nav-settings", "section": "general", "labelEs": "Ajustes", "labelEn": "Settings", "hintEs": "Abrir configuración", "hintEn": "Open settings", "keywords": ["ajustes", "settings", "configuración", "config", "preferencias"]}
  ],
  "commands": [
    {"id": "playPause", "labelEs": "Reproducir / Pausar", "labelEn": "Play / Pause", "hintEs": "Atajo de reproducción", "hintEn": "Playback shortcut", "keywords": ["play", "pause", "reproducir", "pausar", "space"]},
    {"id": "nextTrack", "labelEs": "Siguiente pista", "labelEn": "Next track", "hintEs": "Atajo de reproducción", "hintEn": "Playback shortcut", "keywords": ["siguiente", "next", "skip"]},
    {"id": "previousTrack", "labelEs": "Pista anterior", "labelEn": "Previous track", "hintEs": "Atajo de reproducción", "hintEn": "Playback shortcut", "keywords": ["anterior", "previous", "back"]},
    {"id": "nowPlayingImmersive", "labelEs": "Now Playing inmersivo", "labelEn": "Immersive Now Playing", "hintEs": "Abrir vista inmersiva", "hintEn": "Open immersive view", "keywords": ["now playing", "inmersivo", "immersive", "pantalla completa"]},
    {"id": "nowPlayingLyrics", "labelEs": "Letra sincronizada", "labelEn": "Synced lyrics", "hintEs": "Abrir letras", "hintEn": "Open lyrics", "keywords": ["letra", "lyrics", "karaoke", "lrc"]},
    {"id": "nowPlayingFlow", "labelEs": "Cola de reproducción", "labelEn": "Up next queue", "hintEs": "Ver cola", "hintEn": "View queue", "keywords": ["cola", "queue", "flow", "up next"]},
    {"id": "gameModeToggle", "labelEs": "Estado del modo dinámico", "labelEn": "Dynamic mode status", "hintEs": "Limitador autónomo — sin interruptor", "hintEn": "Autonomous limiter — no toggle", "keywords": ["game mode", "modo juego", "gaming", "dpm", "ahorro"]},
    {"id": "incognitoToggle", "labelEs": "Modo incógnito", "labelEn": "Incognito mode", "hintEs": "Ocultar títulos", "hintEn": "Hide titles", "keywords": ["incognito", "incógnito", "privado"]},
    {"id": "homeStyleBento", "labelEs": "Inicio Bento", "labelEn": "Bento home", "hintEs": "Cuadrícula modular del inicio", "hintEn": "Modular home grid", "keywords": ["bento", "inicio bento", "home bento", "grid"]},
    {"id": "homeStyleClassic", "labelEs": "Inicio clásico", "labelEn": "Classic home", "hintEs": "Filas horizontales del inicio", "hintEn": "Classic home rows", "keywords": ["classic", "clásico", "inicio clásico", "home classic"]},
    {"id": "setVolume50", "labelEs": "Volumen al 50%", "labelEn": "Volume 50%", "hintEs": "Comando rápido de volumen", "hintEn": "Quick volume command", "keywords": ["volume", "volumen", "50", "vol"]},
    {"id": "setVolume0", "labelEs": "Silenciar", "labelEn": "Mute", "hintEs": "Volumen a 0%", "hintEn": "Volume to 0%", "keywords": ["mute", "silencio", "silenciar", "volume 0"]},
    {"id": "setVolume100", "labelEs": "Volumen al máximo", "labelEn": "Volume max", "hintEs": "Volumen a 100%", "hintEn": "Volume to 100%", "keywords": ["max volume", "volumen maximo", "100"]},
    {"id": "openSettings", "labelEs": "Abrir ajustes", "labelEn": "Open settings", "hintEs": "Configuración de Vornix", "hintEn": "Vornix configuration", "keywords": ["ajustes", "settings", "configuración", "preferences"]}
  ]
}
)json";
  // The view refers to static storage, so it stays valid for the whole run and the caller frees
  // nothing. The entries read from it hold their own strings. A text that can't be read yields an
  // empty entry list in read_static_index, not an error, so an edit that breaks the JSON shows up
  // as a search without settings and commands.
  return text;
}

} // namespace vornix
