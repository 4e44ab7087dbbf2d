// One Broker subscription: the handle its subscriber keeps, and the relay that
// carries each event from the publisher's thread to the subscriber's pool.
#pragma once

#include "core/AnyArgs.h"
#include "core/Dispatcher.h"

#include <boost/function.hpp>

#include <memory>
#include <string>

namespace boost {
namespace signals2 {
class connection;
}  // namespace signals2
}  // namespace boost

namespace plenkor {

class Broker;
class EventSignal;

class Connection {
 public:
  using Handler = boost::function<void(const AnyArgs&)>;

  // Disconnects the relay and lets the Broker drop the name once this was its
  // last subscription. A delivery already running completes; none starts later.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

 private:
  friend class Broker;

  Connection(std::string name, Handler handler, Dispatcher::PoolType pool);

  // Made under the Broker's lock; the relay is connected at the back of the
  // signal, after every earlier subscription to the name. The Connection
  // knows its Broker only once it is whole: one destroyed on a failure
  // inside create runs under the Broker's lock and so must not call back.
  static std::shared_ptr<Connection> create(const std::string& name, EventSignal& signal,
                                            const Handler& handler, Dispatcher::PoolType pool,
                                            std::weak_ptr<Broker> broker);

  // The relay, on the publisher's thread. It holds the subscription weakly, so
  // an invocation racing with the subscription's destruction only posts a
  // delivery that is then skipped.
  static void onEvent(const std::weak_ptr<Connection>& self, Dispatcher::PoolType pool,
                      const AnyArgs& values);
  // On the subscription's pool; does nothing once the subscription is gone.
  static void runHandler(const std::weak_ptr<Connection>& self, const AnyArgs& values);

  const std::string mName;
  const Handler mHandler;
  const Dispatcher::PoolType mPool;
  std::unique_ptr<boost::signals2::connection> mRelay;
  std::weak_ptr<Broker> mBroker;  // set last by create
};

}  // namespace plenkor
