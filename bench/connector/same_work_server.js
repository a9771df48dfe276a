// The yardstick for the connector's benchmark: a WebSocket server on 127.0.0.1 built on the
// npm package `ws` that does the connector's work for each text message: the UTF-8 check
// (ws's own, before the message is handed over), the JSON parse, and the connector's very
// reply, byte for byte. Node runs it on one thread, as the connector runs on one. Prints
// its port on the first line of standard output and serves until it is killed.
'use strict';
const { WebSocketServer } = require('ws');

const INVALID = '{"error":"invalid message","type":"desktop:error"}';

// The connector's answer to one request text (pings only: the benchmark sends nothing else).
function reply(text) {
  let request;
  try {
    request = JSON.parse(text);
  } catch {
    return INVALID;
  }
  let type, id;
  if (Array.isArray(request) && request.length === 2) {
    [type, id] = request;
  } else if (request !== null && typeof request === 'object' && !Array.isArray(request)) {
    ({ type, id } = request);
  }
  if (typeof type !== 'string') return INVALID;
  id = id === undefined ? null : id;
  if (type === 'desktop:ping') {
    return `{"id":${JSON.stringify(id)},"locked":true,"status":"running","type":"desktop:pong"}`;
  }
  return `{"error":"unknown message type","id":${JSON.stringify(id)},"type":"desktop:error"}`;
}

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false, maxPayload: 4096 });
server.on('listening', () => {
  process.stdout.write(`${server.address().port}\n`);
});
server.on('connection', (socket) => {
  socket.on('message', (data, isBinary) => {
    if (!isBinary) socket.send(reply(data.toString('utf8')));
  });
});
