#pragma once

// What the lifecycle asks of the server's sockets (server.cpp).

namespace vornix {

class PartyServer;

// Sessions look at their credentials and the snapshot again now.
void wake_party_sessions(PartyServer& server);
// Ends every open connection; the listeners stay.
void drop_party_connections(PartyServer& server);
// Ends the connections and closes the listeners (waits up to 5 s).
void close_party_net(PartyServer& server);
// Asks the connections and listeners to end without waiting (the record is going away).
void end_party_net(PartyServer& server);

} // namespace vornix
