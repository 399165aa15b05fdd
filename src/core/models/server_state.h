/*
 * The server's lifecycle states, registered with Qt's meta-type system, with serverStateName
 * giving each its lowercase name.
 */
#pragma once

#include <QMetaType>

enum class ServerState { starting, running, stopping, stopped, error };
Q_DECLARE_METATYPE(ServerState)

inline const char *serverStateName(ServerState state)
{
    switch (state) {
    case ServerState::starting: return "starting";
    case ServerState::running: return "running";
    case ServerState::stopping: return "stopping";
    case ServerState::stopped: return "stopped";
    case ServerState::error: return "error";
    }
    /* Reached only for a value outside the enum. */
    return "unknown";
}
