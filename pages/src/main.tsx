// Entry point of the page bundle: the same script renders the main window and,
// with "?overlay" in the address, the overlay.

import { render } from 'preact';
import { App, isOverlayAddress } from './App';
import { getBridge } from './bridge';
import './style.css';

const root = document.getElementById('root');
if (root) {
  const overlay = isOverlayAddress(window.location.search);
  document.documentElement.classList.add(overlay ? 'overlay' : 'main');
  render(<App bridge={getBridge()} overlay={overlay} browserLanguage={navigator.language} />, root);
}
