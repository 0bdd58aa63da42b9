// The AI assist tab fills its place in the settings dialog; the read-ahead runs in the background.
import { mounts } from '../../shell/mounts';
import { hostedSettingsPanels } from '../settings/hosted';
import { AiAssistPanel } from './AiAssistPanel';
import { ReadAheadRunner } from './read-ahead';
import './smart-select.css';

hostedSettingsPanels.aiAssist = AiAssistPanel;
mounts.background = ReadAheadRunner;
