// The licence agreement phones show, in the version profiles accept.

#include "vornix/mobile/mobile.hpp"

namespace vornix {
namespace {

// The text starts right at the opening parenthesis, so it has no blank first line, and it ends
// with the line feed after the last Spanish clause. Line breaks are part of what the phone gets.
// In a raw string quotes such as those round "as is" can stand bare, but a closing parenthesis
// directly followed by a double quote would end it early. Both languages carry the same ten
// numbered clauses, so a change to one needs its counterpart in the other.
constexpr std::string_view kEulaText = R"(VORNIX — END USER LICENCE AGREEMENT / CONTRATO DE LICENCIA DE USUARIO FINAL
VERSION 2.1 — JUNE 2026 / VERSIÓN 2.1 — JUNIO 2026
────────────────────────────────────────
ENGLISH
1. Licence. You may install and use Vornix on computers you own or control, for personal use.
2. Your music. Vornix organises files you provide. You are responsible for holding the rights to them.
3. Links. Downloading through links is at your own risk and must respect each service's terms and the law.
4. Local network. The party feature serves your library to devices on your own network only while you run it.
5. Guests. Anyone you pair with a PIN or a QR code can control playback until the party stops or you revoke them.
6. Privacy. Your library, listening history and vault stay on your computer unless you export or share them.
7. Telemetry. Anonymous usage counters are sent only when you switch telemetry on.
8. Updates. Vornix may check for signed updates; nothing is installed without the signature check.
9. No warranty. Vornix is provided "as is", without warranty of any kind.
10. Liability. To the extent the law allows, the authors are not liable for loss of data or other damage.
────────────────────────────────────────
ESPAÑOL
1. Licencia. Puedes instalar y usar Vornix en ordenadores que te pertenezcan o controles, para uso personal.
2. Tu música. Vornix organiza los archivos que aportas. Eres responsable de tener los derechos sobre ellos.
3. Enlaces. Descargar mediante enlaces es bajo tu responsabilidad y debe respetar las condiciones de cada servicio y la ley.
4. Red local. La función de fiesta sirve tu biblioteca a dispositivos de tu propia red solo mientras la tengas activa.
5. Invitados. Quien empareje con un PIN o un código QR puede controlar la reproducción hasta que pares la fiesta o lo revoques.
6. Privacidad. Tu biblioteca, tu historial y tu bóveda se quedan en tu ordenador salvo que los exportes o compartas.
7. Telemetría. Los contadores de uso anónimos solo se envían si activas la telemetría.
8. Actualizaciones. Vornix puede buscar actualizaciones firmadas; nada se instala sin comprobar la firma.
9. Sin garantía. Vornix se ofrece "tal cual", sin garantía de ningún tipo.
10. Responsabilidad. En la medida que permita la ley, los autores no responden de pérdidas de datos u otros daños.
)";

} // namespace

// The version is a literal of its own, not read from the text: going to 2.2, say, means changing
// it and both headings together, or the phone shows a number its text contradicts. The call has no
// error result, so the 500 its route passes to answer goes unused.
MobileEula mobile_eula() { return MobileEula{.version = "2.1", .text = std::string(kEulaText)}; }

} // namespace vornix
