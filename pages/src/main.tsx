import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { EVENT_NAMES, getBridge } from './bridge';
import type { Snapshot } from './types';
import './style.css';

function App() {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    const bridge = getBridge();
    const off = EVENT_NAMES.map((name) =>
      bridge.listen(name, () => {
        bridge.invoke('get_state').then(setSnapshot, () => undefined);
      }),
    );
    bridge.invoke('get_state').then(setSnapshot, () => setError('Could not start the app. Close and reopen Talvira.'));
    return () => off.forEach((unsubscribe) => unsubscribe());
  }, []);
  if (!snapshot) return <p role="status">{error || 'Opening Talvira…'}</p>;
  return (
    <main>
      <h1>Talvira</h1>
      <p>{snapshot.account.connected ? 'Connected' : 'Not connected'} · {snapshot.dictation.phase} · {snapshot.version}</p>
    </main>
  );
}

render(<App />, document.getElementById('root')!);
