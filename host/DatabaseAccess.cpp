#include "DatabaseAccess.h"

#include "Util/SqlPool.h"

namespace orlo::host {

void DatabaseAccess::connect() {
    if (_connected) {
        return;
    }
    // The replies are UTF-8: another set would store their text converted, or garbled.
    if (!toolkit::SqlConnection::carriesUtf8(_o.charset)) {
        throw UsageError{"--charset " + _o.charset +
                         ": the replies' UTF-8 text passes unchanged only through utf8mb4; leave --charset out, "
                         "or give utf8mb4"};
    }
    toolkit::SqlPool &pool = toolkit::SqlPool::Instance();
    pool.setOptions(_connection);
    pool.Init(host(), static_cast<unsigned short>(_o.port), "ORLO_DB", _o.user, _password, _o.charset, _o.socket,
              passwordGiven());
    _connected = true;
}

std::string DatabaseAccess::serverFlavour() const {
    toolkit::SqlConnection probe(_connection, host(), static_cast<unsigned short>(_o.port), "", _o.user, _password,
                                 _o.charset, _o.socket, passwordGiven());
    return probe.serverFlavour();
}

// A socket on its own means this machine's server, whatever an option file says.
std::string DatabaseAccess::host() const { return _o.host.empty() && !_o.socket.empty() ? "localhost" : _o.host; }

// Typed or in a file, an empty password is the password; only without either is it left
// to the option files.
toolkit::PasswordGiven DatabaseAccess::passwordGiven() const {
    return _o.promptPassword || !_o.passwordFile.empty() ? toolkit::PasswordGiven::Yes : toolkit::PasswordGiven::No;
}

} // namespace orlo::host
