import { render } from 'preact';
import { getTransport } from './bridge/wire';
import { App } from './shell/App';
import './screens/settings/register';
import './screens/open-flow/register';
import './screens/dashboard/register';
import './screens/shortcuts/register';
import './screens/recents/register';
import './screens/editor/register';
import './screens/browser/register';
import './screens/import-dataset/register';
import './screens/review-sets/register';
import './screens/workspace/register';
import './screens/activity/register';
import './screens/validation/register';
import './screens/smart-select/register';
import './screens/export/register';
import './screens/sync/register';
import './screens/collaboration/register';
import './styles/tokens.css';
import './styles/base.css';
import './styles/blocks.css';
import './styles/shell.css';

export const kRootMissing = 'root element not found';

function start(): void {
  const root = document.getElementById('root');
  if (!root) throw new Error(kRootMissing);
  // The web view's own context menu never opens.
  window.addEventListener('contextmenu', (event) => event.preventDefault(), true);
  // Install the event entry point before anything can be emitted.
  getTransport();
  render(<App />, root);
}

start();
