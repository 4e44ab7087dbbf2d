#include "core/Connection.h"

#include "core/Broker.h"
#include "core/EventSignal.h"

#include <boost/signals2/connection.hpp>

namespace plenkor {

Connection::Connection(std::string name, Handler handler, Dispatcher::PoolType pool)
    : mName(std::move(name)), mHandler(std::move(handler)), mPool(pool) {}

std::shared_ptr<Connection> Connection::create(const std::string& name, EventSignal& signal,
                                               const Handler& handler, Dispatcher::PoolType pool,
                                               std::weak_ptr<Broker> broker) {
  std::shared_ptr<Connection> connection(new Connection(name, handler, pool));
  std::weak_ptr<Connection> self = connection;
  // The handle is there before the connect, so that once connected the relay
  // is always disconnected by the destructor.
  connection->mRelay = std::make_unique<boost::signals2::connection>();
  *connection->mRelay =
      signal.connect([self, pool](const AnyArgs& values) { onEvent(self, pool, values); });
  connection->mBroker = std::move(broker);
  return connection;
}

Connection::~Connection() {
  if (mRelay) mRelay->disconnect();
  if (std::shared_ptr<Broker> broker = mBroker.lock()) broker->removeIfUnsubscribed(mName);
}

void Connection::onEvent(const std::weak_ptr<Connection>& self, Dispatcher::PoolType pool,
                         const AnyArgs& values) {
  // One copy per subscription, shared only by the tasks that carry it.
  auto copy = std::make_shared<const AnyArgs>(values);
  Dispatcher::post(pool, [self, copy] { runHandler(self, *copy); });
}

void Connection::runHandler(const std::weak_ptr<Connection>& self, const AnyArgs& values) {
  std::shared_ptr<Connection> connection = self.lock();
  if (!connection) return;
  // Held until the handler returns: a subscription dropped inside its own
  // handler goes right after it, on this thread. An empty handler throws
  // boost::bad_function_call into the pool's exception handler.
  connection->mHandler(values);
}

}  // namespace plenkor
