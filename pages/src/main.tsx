// Entry point of the page bundle: the same script renders the main window and,
// with "?overlay" in the address, the overlay.

import { render } from 'preact';
import { getBridge, type Bridge } from './bridge';
import { MainPage } from './main/MainPage';
import { OverlayPage } from './overlay/OverlayPage';
import { PageCoreContext, usePageCore } from './pageCore';
import './style.css';

export function isOverlayAddress(search: string): boolean {
  return new URLSearchParams(search).has('overlay');
}

export function App({ bridge, overlay }: { bridge: Bridge; overlay: boolean }) {
  const core = usePageCore(bridge, { overlay, browserLanguage: navigator.language });
  return <PageCoreContext.Provider value={core}>{overlay ? <OverlayPage /> : <MainPage />}</PageCoreContext.Provider>;
}

const root = document.getElementById('root');
if (root) {
  const overlay = isOverlayAddress(window.location.search);
  document.documentElement.classList.add(overlay ? 'overlay' : 'main');
  render(<App bridge={getBridge()} overlay={overlay} />, root);
}
