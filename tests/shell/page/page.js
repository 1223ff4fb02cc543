// Walks the bridge through its cases and reports each outcome through App.Report, which the
// test host prints for the test to read.
const { App } = window.bridge;

const report = (key, value) => App.Report({ key, value: value === undefined ? null : value });
const settle = (promise) =>
  promise.then(
    (value) => ({ ok: true, value: value === undefined ? 'undefined' : value }),
    (error) => ({ ok: false, isError: error instanceof Error, message: error.message }),
  );
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function run() {
  await report('bridgeAtStart', window.bridgeAtStart);
  await report('barHeight', getComputedStyle(document.getElementById('bar')).height);
  await report('echo', await settle(App.Echo({ list: [1, 'zwölf', null], text: 'a "quoted" \u2028 line' })));
  await report('fail', await settle(App.Fail('insufficient disk space: need 3 GiB, have 1 GiB available')));
  await report('unknown', await settle(App.NoSuchOperation(1)));
  await report('nothing', await settle(App.Emit('nobodyListens')));

  const heard = [];
  const stopFirst = window.bridge.on('ping', (payload) => heard.push(['first', payload]));
  const stopSecond = window.bridge.on('ping', (payload) => heard.push(['second', payload]));
  stopSecond();
  const bare = (payload) => heard.push(['bare', payload === undefined]);
  window.bridge.on('bare', bare);
  await App.Emit('ping', { percent: 12.5, text: '</script> "quotes"' });
  await App.Emit('bare');
  window.bridge.off('bare', bare);
  await App.Emit('bare');
  const twice = (payload) => heard.push(['twice', payload]);
  window.bridge.on('twice', twice);
  window.bridge.on('twice', twice);
  await App.Emit('twice', 2);
  stopFirst();
  await App.Emit('ping', 'after everyone left');
  await App.Echo('round trip');
  await report('events', heard);

  // Each call runs on its own thread: a quick call is not held up by a slow one.
  const order = [];
  const slow = App.Sleep(1500).then(() => order.push('slow'));
  await App.Echo('quick').then(() => order.push('quick'));
  await slow;
  await report('order', order);

  await report('storage', localStorage.getItem('probe'));
  localStorage.setItem('probe', 'kept');

  // Leaving the app's origin is refused; the page stays.
  window.open('https://example.invalid/', '_blank');
  window.location.href = 'https://example.invalid/elsewhere';
  await sleep(500);
  await report('location', window.location.href);

  document.getElementById('close').addEventListener('click', () => report('clicked', 'close'));
  // A call that is still running when the window closes must not hold the program up.
  App.Sleep(600000);
  // Nor may one that ends after the window has closed keep anything of the shell.
  window.bridge.on('outlive', (ms) => App.Sleep(ms));
  await report('ready', true);
}

run().catch((error) => report('crashed', String(error)));
