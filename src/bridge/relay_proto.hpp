#pragma once
// The relay stream protocol in one include: key exchange, sealed frames, requests, status
// codes and the relay opener.
#include "bridge/frame.hpp"
#include "bridge/hub_relay.hpp"
#include "bridge/kex.hpp"
#include "bridge/open_relay.hpp"
#include "bridge/relay_error.hpp"
#include "bridge/relay_keys.hpp"
#include "bridge/relay_request.hpp"
#include "bridge/stream_io.hpp"
