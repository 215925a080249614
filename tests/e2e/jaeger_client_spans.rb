# Spans of a small shop, sent the way an instrumented Ruby service sends them:
# the jaeger-client gem's tracers with its UDP sender (compact Thrift
# "emitBatch" to the local agent port) and a constant sampler. Three services
# trace five requests; some spans carry error=true, spans nest within a
# service and across services. Every request is flushed on its own, so the
# spans travel in several datagrams.
#
#   ruby jaeger_client_spans.rb SENT_FILE [PORT]
#
# SENT_FILE receives every datagram the client's socket sent, base64, one a
# line, so that a reader of the capture files can compare bytes. The spans
# sent per (service, operation), invocations and errors:
#   storefront/GET /products   3 1      storefront/render-page  3 0
#   storefront/POST /checkout  2 1      orders/create-order     2 1
#   inventory/reserve-item     5 1

require 'base64'
require 'jaeger/client'
require 'socket'

sent_file = ARGV.fetch(0)
PORT = Integer(ARGV.fetch(1, '6831'))

# What the client's sockets sent, as the kernel took it.
SENT = []
SENT_LOCK = Mutex.new
module RecordSentDatagrams
  def send(mesg, flags, *rest)
    count = super
    SENT_LOCK.synchronize { SENT << mesg.b.dup }
    count
  end
end
UDPSocket.prepend(RecordSentDatagrams)

# The library logs a failed send and goes on: any warning fails the run.
class StrictLogger < Logger
  attr_reader :problems

  def initialize
    super($stderr)
    self.level = Logger::WARN
    @problems = 0
  end

  def add(severity, *args, &block)
    @problems += 1 if severity && severity >= Logger::WARN
    super
  end
end
LOGGER = StrictLogger.new

# The library's reporter starts a thread at its first span that flushes at
# once and then at every interval. That flush races the script's own: both
# encode into the sender's one buffer, and a datagram may still be on its
# way when the script writes what was sent. The script's reporters start no
# thread and flush only when told, after every request, through the same
# sender, encoder and socket.
class ScriptReporter < Jaeger::Reporters::RemoteReporter
  private

  def init_reporter_thread; end
end

def tracer(service)
  encoder = Jaeger::Encoders::ThriftEncoder.new(service_name: service, logger: LOGGER)
  sender = Jaeger::UdpSender.new(host: '127.0.0.1', port: PORT, encoder: encoder, logger: LOGGER)
  reporter = ScriptReporter.new(sender: sender, flush_interval: 3600)
  [Jaeger::Client.build(service_name: service, reporter: reporter,
                        sampler: Jaeger::Samplers::Const.new(true), logger: LOGGER),
   reporter]
end

storefront, storefront_reporter = tracer('storefront')
orders, orders_reporter = tracer('orders')
inventory, inventory_reporter = tracer('inventory')
reporters = [storefront_reporter, orders_reporter, inventory_reporter]

REQUESTS = [
  { route: 'GET /products', error: false },
  { route: 'GET /products', error: nil },
  { route: 'GET /products', error: true },
  { route: 'POST /checkout', error: nil, order_error: false, items: [false, false] },
  { route: 'POST /checkout', error: true, order_error: true, items: [true, false, false] }
].freeze

REQUESTS.each do |request|
  storefront.start_active_span(request[:route], tags: { 'span.kind' => 'server' }) do |scope|
    root = scope.span
    # An explicit error=false must not count as an error.
    root.set_tag('error', request[:error]) unless request[:error].nil?
    if request[:items]
      orders.start_active_span('create-order', child_of: root) do |order|
        order.span.set_tag('error', true) if request[:order_error]
        request[:items].each_with_index do |failed, i|
          inventory.start_active_span('reserve-item', child_of: order.span,
                                                      tags: { 'item' => i }) do |item|
            if failed
              item.span.set_tag('error', true)
              item.span.log_kv(event: 'error', message: 'out of stock')
            end
          end
        end
      end
    else
      # Nested in the same service: the scope manager makes it a child.
      storefront.start_active_span('render-page') { |render| render.span.set_tag('items', 20) }
    end
  end
  reporters.each(&:flush)
end


SENT_LOCK.synchronize do
  File.write(sent_file, SENT.map { |datagram| "#{Base64.strict_encode64(datagram)}\n" }.join)
end
warn "jaeger_client_spans: #{SENT.size} datagrams sent to port #{PORT}"
exit(LOGGER.problems.zero? && !SENT.empty? ? 0 : 1)
