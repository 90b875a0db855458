// The accept loop: every new connection goes to admission; a failing
// accept is logged and waited out, longer while it lasts.
#pragma once

#include "QbBase.h"

#include <functional>
#include <memory>

#include "Admission.h"
#include "ProviderLog.h"
#include "Socket.h"

namespace provider {

// Accepts until the listener stops, handing each connection to admit.
void AcceptConnections(TTcpListener& listener, TProviderLog& log, TAdmission& admission,
                       const std::function<void(std::shared_ptr<TTcpConnection>)>& admit);

}  // namespace provider
