#pragma once
// Handlers that the mesh registers on each connection it builds.

#include <functional>
#include <memory>
#include <string>

#include "sorventil/mesh.hpp"

namespace sorventil::mesh {

// Reports the link badge each time the connection reaches "connected". Holds the connection weakly,
// so that releasing the mesh releases its connections.
std::function<void(rtc::ConnectionState)>
state_handler(std::string peer, std::weak_ptr<rtc::PeerConnection> pc, Sender<MeshEvent> events);

} // namespace sorventil::mesh
