// The AI assist tab fills its place in the settings dialog.
import { hostedSettingsPanels } from '../settings/hosted';
import { AiAssistPanel } from './AiAssistPanel';
import './smart-select.css';

hostedSettingsPanels.aiAssist = AiAssistPanel;
