// Presenter overlay entry: mounts the overlay panel into #app.
import '../styles/app.css';
import { mount } from 'svelte';
import Overlay from './Overlay.svelte';

const target = document.getElementById('app');
if (!target) throw new Error('the page has no #app element');
mount(Overlay, { target });
