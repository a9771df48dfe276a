// A minimal WebSocket echo server on 127.0.0.1: the yardstick for the connector's
// benchmark. Prints its port on the first line of standard output, then echoes every
// message back as it came (text as text, binary as binary) until it is killed.
'use strict';
const { WebSocketServer } = require('ws');

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false, maxPayload: 4096 });
server.on('listening', () => {
  process.stdout.write(`${server.address().port}\n`);
});
server.on('connection', (socket) => {
  socket.on('message', (data, isBinary) => socket.send(data, { binary: isBinary }));
});
