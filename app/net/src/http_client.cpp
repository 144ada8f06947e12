#include "vornix/net/http_client.hpp"
