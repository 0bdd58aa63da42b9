// Stand-in page until the interface is embedded: asks the native side for its health and
// shows the version.
const handler = window.webkit?.messageHandlers?.kestrova;
window.__kestrova = { emit() {} };

async function call(cmd, args = {}) {
  if (!handler) throw new Error('the native bridge is not available');
  const reply = JSON.parse(await handler.postMessage({ id: 1, cmd, args }));
  if ('ok' in reply) return reply.ok;
  throw reply.error;
}

const out = document.getElementById('version');
call('app_get_health').then(
  (health) => {
    out.textContent = `v${health.appVersion}`;
    out.dataset.state = 'ready';
  },
  () => {
    out.dataset.state = 'failed';
  },
);
