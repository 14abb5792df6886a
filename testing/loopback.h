// SPDX-License-Identifier: Apache-2.0
#pragma once

/// A TCP socket listening on 127.0.0.1 at a port the system chose, for a test's own server.
/// Gives the socket and stores its port in *port; -1 (and no socket) when it cannot listen.
int ListenOnLoopback(int* port);
