// A web socket client that is not ours: Node's built-in WebSocket (a browser-style implementation).
// Opens the events socket COUNT times, prints "open N" when all are open, prints every message as
// "message I TEXT", and closes everything after the first message on each socket (or after 15 seconds).
if (typeof WebSocket !== 'function') {
  console.log('no-websocket');
  process.exit(0);
}
const [url, count] = [process.argv[2], Number(process.argv[3] || 1)];
let opened = 0;
let done = 0;
const sockets = [];
for (let i = 0; i < count; i++) {
  const socket = new WebSocket(url);
  socket.onopen = () => {
    if (++opened === count) console.log('open ' + count);
  };
  socket.onmessage = (event) => {
    console.log('message ' + i + ' ' + event.data);
    socket.close(1000);
  };
  socket.onclose = (event) => {
    console.log('closed ' + i + ' ' + event.code);
    if (++done === count) process.exit(0);
  };
  socket.onerror = () => console.log('error ' + i);
  sockets.push(socket);
}
setTimeout(() => process.exit(2), 15000);
